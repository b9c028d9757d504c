/*
 * Pins the JSON lines output byte for byte. The line functions take the time as an argument and
 * return finished text, so they are compared directly with literals. JsonOutput gets its sink and
 * its clock as callbacks; the tests pass a recorder and a fixed time, and compare each recorded
 * write with what the line functions return. Those functions therefore carry the exact format,
 * while the JsonOutput tests carry the grouping and order of lines.
 */
#include "display/json_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "display/json_output.h"

namespace qv::display {
namespace {

using namespace std::chrono_literals;

const Timestamp kTime{1797384225678ms};  // 2026-12-16T01:23:45.678Z
// The "time" member as kTime prints it. The expected lines splice it in after the type, so the two
// constants must change together.
const std::string kHead = R"("time":"2026-12-16T01:23:45.678Z")";
// Kept at namespace scope because an event view refers to it by pointer.
const SignatureVerdict kInvalidGithub{
    .scheme = "github",
    .verdict = SignatureVerdict::Kind::kInvalid,
    .reason = "does not match the body"};

TEST(JsonLines, EachLineByteForByte) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"session",
       JsonSessionLine(kTime, {.tunnel_url = "https://relay.test/t/tok",
                               .port = 3000,
                               .anonymous = true,
                               .local_server_up = false}),
       R"({"type":"session",)" + kHead +
           R"(,"tunnel_url":"https://relay.test/t/tok",)"
           R"("local_url":"http://localhost:3000","anonymous":true,)"
           R"("local_server_up":false,"inspect_url":null})"
           "\n"},
      {"session with another local server",
       JsonSessionLine(kTime, {.tunnel_url = "u",
                               .port = 8443,
                               .local = {.url = "https://[::1]:8443"}}),
       R"({"type":"session",)" + kHead +
           R"(,"tunnel_url":"u","local_url":"https://[::1]:8443",)"
           R"("anonymous":false,"local_server_up":true,"inspect_url":null})"
           "\n"},
      {"session with the inspector",
       JsonSessionLine(kTime,
                       {.tunnel_url = "u",
                        .port = 8080,
                        .inspect_url = "http://127.0.0.1:4040/?token=t0k"}),
       R"({"type":"session",)" + kHead +
           R"(,"tunnel_url":"u","local_url":"http://localhost:8080",)"
           R"("anonymous":false,"local_server_up":true,)"
           R"("inspect_url":"http://127.0.0.1:4040/?token=t0k"})"
           "\n"},
      {"connect_failed",
       JsonConnectFailedLine(kTime, "server error: {\"type\":\"error\"}", 3s),
       R"({"type":"connect_failed",)" + kHead +
           R"(,"error":"server error: {\"type\":\"error\"}","retry_in_s":3})"
           "\n"},
      {"disconnected, a wait shortened",
       JsonDisconnectedLine(kTime, "reading: end of stream", 20ms),
       R"({"type":"disconnected",)" + kHead +
           R"(,"error":"reading: end of stream","retry_in_s":0.02})"
           "\n"},
      {"warning", JsonWarningLine(kTime, "Inspector not started: port taken"),
       R"({"type":"warning",)" + kHead +
           R"(,"message":"Inspector not started: port taken"})"
           "\n"},
      {"stopped", JsonStoppedLine(kTime, SIGTERM),
       R"({"type":"stopped",)" + kHead +
           R"(,"signal":"SIGTERM"})"
           "\n"},
      {"usage_error", JsonUsageErrorLine(kTime, "Invalid port: 0"),
       R"({"type":"usage_error",)" + kHead +
           R"(,"message":"Invalid port: 0"})"
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
  }
}

TEST(JsonLines, EventLines) {
  // X-Tag comes twice with another field in between, to show that repeated names are merged even
  // when they are not neighbours.
  const std::vector<std::pair<std::string, std::string>> sent_fields = {
      {"Host", "localhost:3000"},
      {"X-Tag", "a"},
      {"Content-Type", "application/json"},
      {"X-Tag", "b"}};
  const std::vector<std::string> added = {"Host", "Content-Length"};
  const std::vector<std::pair<std::string, std::string>> answer_fields = {
      {"Content-Length", "2"}};
  // The events below point to this object, so it has to stay alive until the loop has formatted
  // them.
  const RequestView request{.method = "POST",
                            .path = "/hook?x=1",
                            .fields = sent_fields,
                            .body = "{\"a\":1}",
                            .added_fields = added};
  // The request as three of the cases expect it. Both X-Tag values are joined as "a, b" at the
  // place of the first, since the headers are a JSON object with one member a name.
  const std::string request_json =
      R"({"method":"POST","path":"/hook?x=1","headers":{"Host":)"
      R"("localhost:3000","X-Tag":"a, b","Content-Type":"application/json"},)"
      R"("body":"{\"a\":1}","body_cut":false,"added_fields":["Host",)"
      R"("Content-Length"]})";
  struct Case {
    const char* name;
    EventView event;
    std::string want;  // after "type" and "time"
  };
  // Unset and empty differ for request_id: the event given "" prints "", while the replay, which
  // leaves it unset, prints null. An unset id, replay_of or signature is null, as are a missing
  // note and a missing request. The answer's failure text appears twice, as the event's "error"
  // and inside "answer", and the event's status is the answer's.
  const Case cases[] = {
      {"relayed, answered",
       {.id = 7,
        .request_id = "r1",
        .event_type = "push",
        .provider = "github",
        .method = "POST",
        .path = "/hook?x=1",
        .latency = 12ms,
        .request = &request,
        .answer = {.status = 200, .fields = answer_fields, .body = "ok"}},
       R"("id":7,"request_id":"r1","replay_of":null,"event_type":"push",)"
       R"("provider":"github","method":"POST","path":"/hook?x=1",)"
       R"("status":200,"latency_ms":12,"error":null,"note":null,)"
       R"("signature":null,"request":)" +
           request_json +
           R"(,"answer":{"status":200,"headers":{"Content-Length":"2"},)"
           R"("body":"ok","error":null}})"},
      {"a 502 made here, with a note and a verdict",
       {.id = 2,
        .request_id = "r2",
        .latency = 0ms,
        .note = "too many events in flight",
        .signature = &kInvalidGithub,
        .request = &request,
        .answer = {.status = 502,
                   .body = R"({"error":"too many events in flight"})",
                   .failure = "too many events in flight"}},
       R"("id":2,"request_id":"r2","replay_of":null,"event_type":"",)"
       R"("provider":"","method":"","path":"","status":502,"latency_ms":0,)"
       R"("error":"too many events in flight",)"
       R"("note":"too many events in flight",)"
       R"("signature":{"scheme":"github","verdict":"invalid",)"
       R"("reason":"does not match the body"},)"
       R"("request":)" +
           request_json +
           R"(,"answer":{"status":502,"headers":{},)"
           R"("body":"{\"error\":\"too many events in flight\"}",)"
           R"("error":"too many events in flight"}})"},
      {"never sent, no id",
       {.request_id = "",
        .method = "GET",
        .answer = {.status = 502, .body = "{}", .failure = "bad field"}},
       R"("id":null,"request_id":"","replay_of":null,"event_type":"",)"
       R"("provider":"","method":"GET","path":"","status":502,)"
       R"("latency_ms":0,"error":"bad field","note":null,"signature":null,)"
       R"("request":null,"answer":{"status":502,"headers":{},"body":"{}",)"
       R"("error":"bad field"}})"},
      {"a replay",
       {.id = 9,
        .replay_of = 7,
        .method = "POST",
        .latency = 3ms,
        .request = &request,
        .answer = {.status = 204}},
       R"("id":9,"request_id":null,"replay_of":7,"event_type":"",)"
       R"("provider":"","method":"POST","path":"","status":204,)"
       R"("latency_ms":3,"error":null,"note":null,"signature":null,)"
       R"("request":)" +
           request_json +
           R"(,"answer":{"status":204,"headers":{},"body":"","error":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each `want` holds only the members after the time; the shared start and the closing newline
    // are added here.
    EXPECT_EQ(JsonEventLine(kTime, c.event),
              R"({"type":"event",)" + kHead + "," + c.want + "\n");
  }
}

// Network texts may hold anything: the line stays one line of valid UTF-8.
TEST(JsonLines, TextsFromTheNetworkStayOnOneValidLine) {
  struct Case {
    std::string text;
    std::string want;  // as a JSON string
  };
  const Case cases[] = {
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("\x00\x01\x1b[31m\x7f", 8), R"("\u0000\u0001\u001b[31m)"
                                               "\x7f\""},
      {"\xff\xc3(", R"("\ufffd\ufffd(")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \\u2028\""},
      {"<b>&\"\\", R"("\u003cb\u003e\u0026\"\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = JsonWarningLine(kTime, c.text);
    // The expected text has a single raw newline, the last byte, so a line break let through from
    // the message would fail here.
    EXPECT_EQ(line, R"({"type":"warning",)" + kHead + R"(,"message":)" +
                        c.want + "}\n");
  }
}

TEST(JsonOutput, EveryCallWritesWholeLines) {
  // One element for each call of the sink, so the size counts writes, not lines.
  std::vector<std::string> writes;
  const JsonOutput output(
      [&](std::string_view text) { writes.emplace_back(text); },
      [] { return kTime; });
  output.SessionOpened(
      {.tunnel_url = "u", .port = 3000, .local_server_up = false});
  output.ConnectFailed("refused", 3s);
  // The stop point leaves no trace in the output: the line expected for it below is built from the
  // time and the signal alone.
  output.Stopped(SIGINT, StopPoint::kListening);
  // An ASSERT, because the checks below index into the vector.
  ASSERT_EQ(writes.size(), 3u);
  // A local server that did not answer the probe: a warning after the
  // session line, in the same write.
  EXPECT_EQ(
      writes[0],
      JsonSessionLine(
          kTime, {.tunnel_url = "u", .port = 3000, .local_server_up = false}) +
          JsonWarningLine(kTime,
                          "localhost:3000 is not responding \xe2\x80\x94 "
                          "start your server and events will forward "
                          "automatically"));
  EXPECT_EQ(writes[1], JsonConnectFailedLine(kTime, "refused", 3s));
  EXPECT_EQ(writes[2], JsonStoppedLine(kTime, SIGINT));
}

// Another local server whose certificate goes unchecked: both warnings name
// it, in the same write as the session line.
TEST(JsonOutput, WarningsNameAnotherLocalServer) {
  std::vector<std::string> writes;
  const JsonOutput output(
      [&](std::string_view text) { writes.emplace_back(text); },
      [] { return kTime; });
  // The URL carries the scheme and goes into the session line; the address, without it, is what
  // the warnings name. Both warning conditions are set at once to fix their order.
  const SessionView session{
      .tunnel_url = "u",
      .port = 8443,
      .local = {.url = "https://app:8443",
                .address = "app:8443",
                .tls_unchecked = true},
      .local_server_up = false};
  output.SessionOpened(session);
  // Three lines but one write: a reader of the sink never gets the session without its warnings.
  ASSERT_EQ(writes.size(), 1u);
  // The certificate warning comes before the one about the server not responding.
  EXPECT_EQ(writes[0],
            JsonSessionLine(kTime, session) +
                JsonWarningLine(kTime,
                                "TLS certificate not checked "
                                "(--local-insecure): anyone on the path to "
                                "app:8443 can read and change the events") +
                JsonWarningLine(kTime,
                                "app:8443 is not responding \xe2\x80\x94 "
                                "start your server and events will forward "
                                "automatically"));
}

}  // namespace
}  // namespace qv::display
