// The built client with `--format json` against a relay fixture and a local
// server: every line it writes is read, parsed and checked against the
// published schema (docs/output.schema.json) by a JSON Schema validator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "cli/args.h"
#include "display/palette.h"
#include "display/printer.h"
#include "signature/providers.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreeLoopbackPort;
using testing_support::FetchOptions;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::RunToEnd;
using testing_support::WsRelayFixture;
using Clock = std::chrono::steady_clock;

// Cleared so that the caller's own settings cannot switch the format, open an inspector or route
// the client through a proxy. The usage test sets QUORVANEL_FORMAT for some rows and relies on
// that value winning over this list.
const std::vector<std::string> kUnset = {
    "QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "QUORVANEL_INSPECT_TOKEN",
    "QUORVANEL_FORMAT",  "NO_COLOR",          "HTTP_PROXY",
    "http_proxy"};

// Starts a client in JSON mode against `relay`, with `extra` placed after the fixed arguments. The
// relay's address goes in through the environment. The caller owns the process; a test that needs
// further variables has to build its ChildProcess itself.
std::unique_ptr<ChildProcess> StartJsonClient(
    const WsRelayFixture& relay, int local_port,
    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"listen", std::to_string(local_port),
                                   "--format", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(
      QUORVANEL_BINARY, args,
      std::map<std::string, std::string>{{"QUORVANEL_SERVER", relay.url()}},
      kUnset);
}

// Every line of `output` checked by the validator against the schema; the
// validator's findings, one per line, when there are any.
std::string SchemaFaults(const std::string& output) {
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's file.
  const std::string file = testing::TempDir() + "/json_lines_" +
                           std::to_string(getpid()) + ".ndjson";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the validator opens the file. Binary mode hands over the bytes as the client wrote them.
  std::ofstream(file, std::ios::binary) << output;
  const auto result = RunToEnd(
      SCHEMA_PYTHON, {LINES_VALIDATOR, OUTPUT_SCHEMA, file}, {}, {}, 120s);
  std::remove(file.c_str());
  // The status is optional. An empty one compares unequal to 0, so a validator that gave no exit
  // status counts as a failure too, and the text then says "none".
  if (result.exit_status != 0) {
    return "validator (" SCHEMA_PYTHON ", exit " +
           (result.exit_status ? std::to_string(*result.exit_status)
                               : std::string("none")) +
           "; scripts/setup.sh installs python3-jsonschema):\n" + result.output;
  }
  return "";
}

// Each line parsed; a line that is not one JSON object fails the test.
std::vector<json::object> Lines(const std::string& output) {
  std::vector<json::object> lines;
  std::size_t start = 0;
  // Each pass takes the bytes up to the next newline. Text after the last newline is reported as
  // unfinished and ends the loop; an empty output gives no lines and no failure. ADD_FAILURE does
  // not stop the test, so the good lines around a bad one are still returned.
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an unfinished line: " << output.substr(start, 200);
      break;
    }
    // With an error code the parser reports bad input instead of throwing. It refuses bytes that
    // are not UTF-8 and anything but whitespace after the value, so two objects on one line fail
    // here as well.
    boost::system::error_code ec;
    const json::value value =
        json::parse(std::string_view(output).substr(start, end - start), ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not one JSON object: "
                    << output.substr(start,
                                     std::min<std::size_t>(end - start, 200));
    } else {
      lines.push_back(value.as_object());
    }
    start = end + 1;
  }
  return lines;
}

// Gives a marker for a value of another kind, so that a comparison fails with a readable message
// where as_string() would throw.
std::string Text(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : "(not a string)";
}

std::vector<std::string> Types(const std::vector<json::object>& lines) {
  std::vector<std::string> types;
  for (const auto& line : lines)
    types.emplace_back(line.at("type").as_string());
  return types;
}

// The client's whole output once it has said `needle` (a member of the
// line that is expected next) and ended that line.
bool WaitForLine(ChildProcess& client, const std::string& needle,
                 std::chrono::milliseconds timeout = 10s) {
  // The second search starts at the position the first one returned, so it finds the newline that
  // ends this line and not an earlier one. The first search looks at the output from its start, so
  // a needle that an earlier line already holds succeeds at once; callers therefore wait for a
  // fresh request_id or type. The two waits have `timeout` each.
  const auto at = client.WaitForOutput(needle, timeout);
  return at && client.WaitForOutput("\n", timeout, *at);
}

// Joins raw text without escaping it, which lets a test send broken UTF-8 or chosen JSON escapes.
// `id` must need no escaping, and `rest` must hold at least one member because a comma is written
// before it.
std::string EventMessage(const std::string& id, const std::string& rest) {
  return R"({"request_id":")" + id + R"(",)" + rest + "}";
}

// Takes one client through four relay events, a replay, a lost session, a new session and a stop,
// and only then checks the whole output. The checks pick lines by index, so the steps have to wait
// for one another.
TEST(JsonOutput, ASessionItsEventsAReplayAndTheStop) {
  // A request for /fail is cut off without an answer, to make the client report a forwarding
  // failure. Other requests get a repeated header and a body with a byte that is not UTF-8.
  HttpFixture local([](const HttpRequest& request) {
    if (request.target == "/fail")
      return HttpReply{.close_without_answer = true};
    // The eight bytes cut from the request are counted after the client has cleaned it. For the
    // odd body they are "caf", the two bytes of é, a space, and the first two of the three bytes
    // of a replacement character.
    return HttpReply{.status = 201,
                     .headers = {{"X-Answer", "yes"}, {"X-Answer", "again"}},
                     .body = "got \xff " + request.body.substr(0, 8)};
  });
  WsRelayFixture relay;
  const int inspect_port = FreeLoopbackPort();
  auto client = StartJsonClient(relay, local.port(),
                                {"--inspect=" + std::to_string(inspect_port)});
  ASSERT_TRUE(WaitForLine(*client, R"("type":"session")")) << client->output();
  // The wait above guarantees that the first line is complete, so Lines does not meet half a line
  // here.
  const json::object session_line = Lines(client->output()).at(0);
  const std::string inspect_url(session_line.at("inspect_url").as_string());
  const std::string token_mark = "/?token=";
  ASSERT_NE(inspect_url.find(token_mark), std::string::npos) << inspect_url;
  // The token is taken as everything after the mark, which holds as long as it is the last part of
  // the address.
  const std::string token =
      inspect_url.substr(inspect_url.find(token_mark) + token_mark.size());
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);

  // A body with bytes that are not UTF-8, control characters and markup,
  // as the relay writes it in JSON.
  const std::string odd_body_in_json =
      "caf\xc3\xa9 \xff\xfe ctl:\\u0001\\u001b[31m\\n<&> \xe2\x80\xa8";
  // One MiB of text. Three x's give way to the three bytes of one character, so the size stays
  // 1048576, and bytes 999 to 1003 are an x, the euro sign and an x, as checked further down.
  std::string big_body(1u << 20, 'x');
  big_body.replace(1000, 3, "\xe2\x82\xac");  // a euro sign inside
  // Not UTF-8, so not a text message.
  session->SendBinary(EventMessage(
      "odd", R"("method":"POST","path":"/hook?a=1","provider":"github",)"
             R"("event_type":"push","headers":{"X-GitHub-Event":"push"},)"
             R"("body":")" +
                 odd_body_in_json + "\""));
  ASSERT_TRUE(WaitForLine(*client, R"("request_id":"odd")"))
      << client->output();
  // Sent only after the line of the event before it has ended. Events in flight together could
  // finish in another order, and the checks by index below would then look at the wrong line.
  session->SendText(EventMessage(
      "big", R"("method":"PUT","path":"/big","body":")" + big_body + "\""));
  ASSERT_TRUE(WaitForLine(*client, R"("request_id":"big")", 20s));
  session->SendText(EventMessage("fail", R"("path":"/fail")"));
  ASSERT_TRUE(WaitForLine(*client, R"("request_id":"fail")", 20s));
  // A field that cannot be sent: answered 502, nothing reaches the server.
  session->SendText(
      EventMessage("bad", R"("path":"/x","headers":{"x-bad":"a\nb"})"));
  ASSERT_TRUE(WaitForLine(*client, R"("request_id":"bad")"));
  // Takes the relay's answers to the four events, the failed and the refused one included, before
  // the replay and the drop.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session->NextMessage(10s));

  // Event 1 is "odd", the first one recorded. The empty object asks for no changes, so the replay
  // has to carry the same body.
  const auto replayed = testing_support::Fetch(
      inspect_port,
      FetchOptions{.method = "POST",
                   .target = "/api/events/1/replay",
                   .headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + token}},
                   .body = "{}",
                   .timeout = 10s});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  ASSERT_TRUE(WaitForLine(*client, R"("replay_of":1)"));

  // A lost session, a new one, then the stop.
  session->Drop();
  ASSERT_TRUE(WaitForLine(*client, R"("type":"disconnected")"));
  ASSERT_TRUE(relay.WaitForSession(1, 10s));
  // Searched from the "disconnected" line on, because the first session's line would otherwise
  // match at once and the stop could come before the second line was written.
  ASSERT_TRUE(client->WaitForOutput(R"("type":"session")", 10s,
                                    client->output().find("disconnected")));
  client->Signal(SIGTERM);
  ASSERT_EQ(client->WaitForExit(10s), 0);
  // Read after the exit, when no further line can follow.
  const std::string& output = client->output();

  EXPECT_EQ(SchemaFaults(output), "");
  const std::vector<json::object> lines = Lines(output);
  EXPECT_EQ(Types(lines), (std::vector<std::string>{
                              "session", "event", "event", "event", "event",
                              "event", "disconnected", "session", "stopped"}));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "a colour code";
  // The token only in the session lines' inspect_url.
  EXPECT_EQ(client->CountInOutput(token), 2u);

  const json::object& odd = lines[1];
  // The ids count the recorded events: odd is 1, big 2 and fail 3. The bad one gets null and uses
  // up no number, which makes the replay 4.
  EXPECT_EQ(odd.at("id"), 1);
  EXPECT_EQ(odd.at("provider"), "github");
  EXPECT_EQ(odd.at("event_type"), "push");
  EXPECT_EQ(odd.at("status"), 201);
  EXPECT_TRUE(odd.at("error").is_null());
  const json::object& request = odd.at("request").as_object();
  EXPECT_EQ(request.at("path"), "/hook?a=1");
  EXPECT_EQ(request.at("body"),
            "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd ctl:\x01\x1b[31m\n<&> "
            "\xe2\x80\xa8");
  // Sent as X-GitHub-Event; the line shows the name with its capitals made regular. The relay's
  // message had no Content-Type, so the one checked next was added by the client.
  EXPECT_EQ(request.at("headers").at("X-Github-Event"), "push");
  EXPECT_EQ(request.at("headers").at("Content-Type"), "application/json");
  const json::object& answer = odd.at("answer").as_object();
  // The server sent X-Answer twice. A JSON object holds one value for a name, so the values are
  // joined in the order they came.
  EXPECT_EQ(answer.at("headers").at("X-Answer"), "yes, again");
  // The server's ff becomes one replacement character. The request was cut inside another one, and
  // the two bytes left over, ef and bf, become one replacement character each, hence two at the
  // end.
  EXPECT_EQ(answer.at("body"),
            "got \xef\xbf\xbd caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd");
  // The line shows the request as the server got it.
  EXPECT_EQ(local.requests().at(0).body, Text(request.at("body")));

  const json::object& big = lines[2];
  // The full size shows that a large body is not shortened in the line.
  EXPECT_EQ(big.at("request").at("body").as_string().size(), 1u << 20);
  EXPECT_EQ(Text(big.at("request").at("body")).substr(999, 5),
            "x\xe2\x82\xacx");

  const json::object& failed = lines[3];
  EXPECT_EQ(failed.at("status"), 502);
  ASSERT_TRUE(failed.at("error").is_string());
  // One failure text is expected in three places: in the line itself, in its answer, and inside
  // the JSON body of the 502 that stands in for the server's answer.
  EXPECT_EQ(failed.at("answer").at("error"), failed.at("error"));
  EXPECT_EQ(json::parse(failed.at("answer").at("body").as_string()).at("error"),
            failed.at("error"));

  const json::object& bad = lines[4];
  EXPECT_EQ(bad.at("status"), 502);
  // Nothing was sent to the server, so there is no request to show, although the status is the
  // same 502 as for the failed one.
  EXPECT_TRUE(bad.at("request").is_null());
  EXPECT_TRUE(bad.at("id").is_null()) << "the inspector never saw it";

  const json::object& replay = lines[5];
  EXPECT_EQ(replay.at("id"), 4);
  EXPECT_EQ(replay.at("replay_of"), 1);
  // A replay does not come from the relay, so it has no request_id; replay_of links it to its
  // event.
  EXPECT_TRUE(replay.at("request_id").is_null());
  EXPECT_EQ(replay.at("request").at("body"), odd.at("request").at("body"));

  // A lost session is retried after 2 seconds, while a failed connection waits 3, as the test of
  // failures checks.
  EXPECT_EQ(lines[6].at("retry_in_s"), 2);
  EXPECT_EQ(lines[8].at("signal"), "SIGTERM");
}

// With a webhook secret set, each event line carries what the check of its
// signature found, as the inspector's API gives it.
TEST(JsonOutput, EventLinesCarryTheSignatureVerdict) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.status = 200, .body = "ok"};
  });
  WsRelayFixture relay;
  constexpr std::string_view kSecret = "json-lines-webhook-secret";
  const std::string body = "signed-body-1";
  // Built here and not by StartJsonClient, which passes no variable but the relay's address.
  ChildProcess client(
      QUORVANEL_BINARY,
      {"listen", std::to_string(local.port()), "--format", "json"},
      {{"QUORVANEL_SERVER", relay.url()},
       {"QUORVANEL_WEBHOOK_SECRET", std::string(kSecret)}},
      kUnset);
  ASSERT_TRUE(WaitForLine(client, R"("type":"session")")) << client.output();
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);

  struct Case {
    std::string id;
    std::string signature_field;  // X-Hub-Signature-256; empty: none
    std::string want;             // the line's "signature"
  };
  // The good signature is computed over the body with the client's secret. The bad one has the
  // right form, a prefix and 64 hex digits, so it has to fail on the comparison and not on its
  // shape. Without the field the verdict is "unsigned", and the scheme is null.
  const std::vector<Case> cases = {
      {"good", "sha256=" + providers::Hex(providers::Sha256(kSecret, body)),
       R"({"scheme":"github","verdict":"valid","reason":null})"},
      {"bad", "sha256=" + std::string(64, '0'),
       R"({"scheme":"github","verdict":"invalid","reason":"does not match the body"})"},
      {"none", "", R"({"scheme":null,"verdict":"unsigned","reason":null})"},
  };
  for (const Case& c : cases) {
    const std::string headers =
        c.signature_field.empty()
            ? std::string("{}")
            : R"({"X-Hub-Signature-256":")" + c.signature_field + R"("})";
    // The body is placed in the JSON as it is. It has no character that needs escaping, so the
    // client decodes exactly the bytes that were signed.
    session->SendText(EventMessage(
        c.id, R"("method":"POST","path":"/hook","headers":)" + headers +
                  R"(,"body":")" + body + "\""));
    ASSERT_TRUE(WaitForLine(client, R"("request_id":")" + c.id + "\""))
        << client.output();
  }
  client.Signal(SIGTERM);
  ASSERT_EQ(client.WaitForExit(10s), 0);

  EXPECT_EQ(SchemaFaults(client.output()), "");
  const std::vector<json::object> lines = Lines(client.output());
  ASSERT_EQ(lines.size(), 2 + cases.size());  // session, events, stopped
  // The session line comes first, so case i is line i + 1. This relies on the wait after each
  // send, which keeps the lines in the order of the cases, and on the fatal size check above.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(lines[1 + i].at("request_id"), json::value(cases[i].id));
    EXPECT_EQ(lines[1 + i].at("signature"), json::parse(cases[i].want));
  }
  EXPECT_EQ(client.CountInOutput(std::string(kSecret)), 0u)
      << "the secret was written out";
}

TEST(JsonOutput, FailuresAndWarnings) {
  // A relay that refuses every session, and an inspector port taken.
  const std::string refusal = R"({"type":"error","message":"invalid key"})";
  WsRelayFixture refusing({.greeting = refusal});
  HttpFixture taken;
  // One fixture plays two parts: it is the local server that answers, and it already holds the
  // port that the inspector is told to use.
  auto refused = StartJsonClient(refusing, taken.port(),
                                 {"--inspect=" + std::to_string(taken.port())});
  ASSERT_TRUE(WaitForLine(*refused, R"("type":"connect_failed")"))
      << refused->output();
  refused->Signal(SIGINT);
  ASSERT_EQ(refused->WaitForExit(10s), 0);
  EXPECT_EQ(SchemaFaults(refused->output()), "");
  const auto refused_lines = Lines(refused->output());
  // At least three, not exactly: the client keeps retrying, so more connect_failed lines may be
  // written before the signal takes effect. For that reason the first two lines are checked by
  // position and the stop as the last one.
  ASSERT_GE(refused_lines.size(), 3u) << refused->output();
  EXPECT_EQ(refused_lines.front().at("type"), "warning");
  EXPECT_TRUE(Text(refused_lines.front().at("message"))
                  .starts_with("Inspector not started: cannot listen on "
                               "127.0.0.1:" +
                               std::to_string(taken.port())))
      << refused->output();
  EXPECT_EQ(refused_lines[1].at("type"), "connect_failed");
  // The relay's refusal is quoted whole, as the JSON text it sent, after a fixed prefix.
  EXPECT_EQ(Text(refused_lines[1].at("error")), "server error: " + refusal);
  EXPECT_EQ(refused_lines[1].at("retry_in_s"), 3);
  EXPECT_EQ(refused_lines.back().at("type"), "stopped");
  EXPECT_EQ(refused_lines.back().at("signal"), "SIGINT");

  // No local server: said in the session line and in a warning after it.
  int closed_port;
  {
    // The fixture is there just to obtain a port number. It is destroyed at the end of the block,
    // so the client finds nobody listening there.
    HttpFixture gone;
    closed_port = gone.port();
  }
  WsRelayFixture relay;
  auto alone = StartJsonClient(relay, closed_port);
  // The warning follows the session line, so once it is complete both lines are there and the
  // client can be stopped.
  ASSERT_TRUE(WaitForLine(*alone, R"("type":"warning")")) << alone->output();
  alone->Signal(SIGTERM);
  ASSERT_EQ(alone->WaitForExit(10s), 0);
  EXPECT_EQ(SchemaFaults(alone->output()), "");
  const auto alone_lines = Lines(alone->output());
  EXPECT_EQ(Types(alone_lines),
            (std::vector<std::string>{"session", "warning", "stopped"}));
  ASSERT_EQ(alone_lines.size(), 3u);
  EXPECT_EQ(alone_lines[0].at("local_server_up"), false);
  EXPECT_EQ(Text(alone_lines[0].at("local_url")),
            "http://localhost:" + std::to_string(closed_port));
  EXPECT_TRUE(alone_lines[0].at("inspect_url").is_null());
  EXPECT_EQ(Text(alone_lines[1].at("message")),
            "localhost:" + std::to_string(closed_port) +
                " is not responding \xe2\x80\x94 start your server and "
                "events will forward automatically");
}

// Usage errors in JSON mode are one line; help, version and an unreadable
// format stay text.
TEST(JsonOutput, UsageErrorsHelpAndVersion) {
  const std::string help = cli::FormatHelp(display::Palette::Ansi());
  // A row with `text` is compared as a whole and its `message` is ignored; a row without it
  // expects one usage_error line.
  struct Case {
    std::vector<std::string> args;
    std::string format_variable;
    int status;
    std::string message;    // of the usage_error line
    std::string text = "";  // or the text expected instead
  };
  // A format can come from the flag or from the variable. With "--format=xml" and the variable set
  // to json the flag decides, and since its value cannot be read the error is plain text. The help
  // and version rows show that JSON mode does not change those answers.
  const Case cases[] = {
      {{"listen", "0", "--format", "json"}, "", 1, "Invalid port: 0"},
      {{"listen"},
       "json",
       1,
       "Please specify a port: getquorvanel listen 3000"},
      {{"serve", "--format=json"}, "", 1, "Unknown command: serve"},
      {{"listen", "3000", "--inspect=0.0.0.0:1"},
       "json",
       1,
       "Invalid inspector address \"0.0.0.0:1\": ADDR must be 127.0.0.1, "
       "localhost or [::1] (the inspector listens on loopback only)"},
      {{"listen", "3000", "--format=xml"},
       "json",
       1,
       "",
       display::FormatError(display::Palette::Ansi(), "Invalid format: xml")},
      {{"--help", "--format", "json"}, "", 0, "", help},
      {{"--version"}, "json", 0, "", "getquorvanel v1.0.5\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined + "QUORVANEL_FORMAT=" + c.format_variable);
    std::map<std::string, std::string> env;
    // An empty entry leaves the variable out, which is not the same as setting it to an empty
    // string.
    if (!c.format_variable.empty()) env["QUORVANEL_FORMAT"] = c.format_variable;
    const auto result = RunToEnd(QUORVANEL_BINARY, c.args, env, kUnset);
    EXPECT_EQ(result.exit_status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(result.output, c.text);
      continue;
    }
    EXPECT_EQ(SchemaFaults(result.output), "");
    const auto lines = Lines(result.output);
    // Fatal, since the checks below read the first line.
    ASSERT_EQ(lines.size(), 1u) << result.output;
    EXPECT_EQ(lines[0].at("type"), "usage_error");
    EXPECT_EQ(Text(lines[0].at("message")), c.message);
  }
}

// `| head -n 1` takes the session line and goes: the client notices at once,
// closes the relay connection and ends with status 0. A reader gone before
// the first line ends it before it connects.
TEST(JsonOutput, AReaderThatGoesAwayEndsTheClient) {
  struct Case {
    std::string reader;
    std::size_t lines;  // what the reader passes on
  };
  const Case cases[] = {{"head -n 1", 1}, {"head -c 0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    HttpFixture local;
    WsRelayFixture relay;
    // The exit status of a pipeline is that of its last command, here the reader. The client's own
    // status therefore travels through a file.
    const std::string status_file =
        testing::TempDir() + "/client_status_" + std::to_string(getpid());
    // A check that ends the test early leaves the file behind, and its old status must not pass
    // for the one of this run.
    std::remove(status_file.c_str());
    const auto started = Clock::now();
    // The arguments after the script become $0, $1 and $2: the binary, the port and the status
    // file. Passed this way they need no quoting inside the script. The echo writes to the file,
    // not into the pipe, so the reader sees the client's lines alone.
    ChildProcess pipeline(
        "/bin/sh",
        {"-c",
         "{ \"$0\" listen \"$1\" --format json; echo $? > \"$2\"; } | " +
             c.reader,
         QUORVANEL_BINARY, std::to_string(local.port()), status_file},
        {{"QUORVANEL_SERVER", relay.url()}}, kUnset);
    // With "head -n 1" the client has to reach the relay and then drop the connection. The other
    // reader takes nothing, and the client is expected to end before it connects, so waiting for a
    // session would only run into the timeout.
    if (c.lines == 1) {
      auto session = relay.WaitForSession(0, 10s);
      ASSERT_TRUE(session);
      EXPECT_TRUE(session->WaitForDisconnect(5s)) << "relay connection open";
    }
    // The shell waits for both ends of the pipe.
    ASSERT_EQ(pipeline.WaitForExit(10s), 0) << pipeline.output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - started);
    std::printf("%s: the pipeline ended %lld ms after its start\n",
                c.reader.c_str(), static_cast<long long>(took.count()));
    std::ifstream status(status_file);
    std::string client_status;
    // If the file is missing or empty the string stays empty and the comparison with "0" fails.
    std::getline(status, client_status);
    EXPECT_EQ(client_status, "0");
    const auto lines = Lines(pipeline.output());
    ASSERT_EQ(lines.size(), c.lines) << pipeline.output();
    if (c.lines == 1) {
      EXPECT_EQ(lines[0].at("type"), "session");
    }
    std::remove(status_file.c_str());
  }
}

// A reader that stops reading: the lines fill the pipe, then the client
// waits for the reader, and the events behind them with it; nothing is
// lost. Prints how much the pipe held.
TEST(JsonOutput, AFullPipeHoldsTheClientUntilItIsRead) {
  HttpFixture local;
  WsRelayFixture relay;
  auto client = StartJsonClient(relay, local.port());
  ASSERT_TRUE(WaitForLine(*client, R"("type":"session")"));
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  int pipe_size = -1;
  {
    // Opening this path gives a second descriptor for the client's end of the pipe, from which its
    // capacity can be read. It is closed at once: a write end kept open here would hide the end of
    // the output when the client exits. On failure the size stays -1, which matters to the
    // messages only.
    const std::string out = "/proc/" + std::to_string(client->pid()) + "/fd/1";
    const int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      pipe_size = fcntl(fd, F_GETPIPE_SZ);
      close(fd);
    }
  }
  constexpr int kEvents = 200;
  // The bodies alone come to 200 times 8192, or 1638400 bytes, far above the 65536 bytes a Linux
  // pipe holds by default.
  const std::string body(8 << 10, 'b');  // about 8 KiB of line per event
  for (int i = 0; i < kEvents; ++i) {
    session->SendText(EventMessage("e" + std::to_string(i),
                                   R"("path":"/","body":")" + body + "\""));
  }
  // Counts answers until a full second passes without one, which is taken as the sign that the
  // client is held up.
  int answered_unread = 0;
  while (session->NextMessage(1s)) ++answered_unread;
  const std::size_t read_before = client->output().size();
  EXPECT_LT(answered_unread, kEvents) << "the client never waited";
  // Reading lets it go on: every event is answered and shown.
  ASSERT_TRUE(WaitForLine(
      *client, "\"request_id\":\"e" + std::to_string(kEvents - 1) + "\"", 30s))
      << client->output().size() << " pipe " << pipe_size << " "
      << client->output().substr(0, 300) << " ... "
      << client->output().substr(client->output().size() - 300);
  int answered_after = 0;
  // The count is tested first, so the loop does not wait five seconds for an answer after the last
  // one has come.
  while (answered_unread + answered_after < kEvents &&
         session->NextMessage(5s)) {
    ++answered_after;
  }
  EXPECT_EQ(answered_unread + answered_after, kEvents);
  std::printf(
      "pipe of %d bytes: %d of %d events answered while nobody read "
      "(%zu bytes read before), the rest once the lines were read\n",
      pipe_size, answered_unread, kEvents, read_before);
  client->Signal(SIGTERM);
  ASSERT_EQ(client->WaitForExit(10s), 0);
  const auto lines = Lines(client->output());
  // The 200 events and the session and stopped lines make 202. The local server is up, so no
  // warning is added.
  EXPECT_EQ(lines.size(), kEvents + 2u);
  EXPECT_EQ(SchemaFaults(client->output()), "");
  // Without the inspector the ids count from 1, one for each event.
  std::vector<std::int64_t> ids;
  // The kind of the id is tested before it is read as a number. An event with a null id would be
  // left out here and make the list too short to match.
  for (const auto& line : lines) {
    if (line.at("type") == "event" && line.at("id").is_int64())
      ids.push_back(line.at("id").get_int64());
  }
  // Sorted, so the order of the lines does not matter; a missing or repeated id still breaks the
  // match with 1 to 200.
  std::sort(ids.begin(), ids.end());
  std::vector<std::int64_t> want(kEvents);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace qv
