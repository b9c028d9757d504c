// The relay as a process: a loopback WebSocket client plays the tunnel
// client, the test HTTP client and raw sockets play the webhook senders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "relay/loopback_clients.h"

namespace qv {
namespace {

using namespace relay_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

// The marker also stands for values that are not strings. It differs from "", so a check for an
// empty field fails when the field is absent.
std::string Str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string())
                                        : "<missing>";
}

// A connected tunnel client that has read its greeting.
struct Tunnel {
  TunnelClient client;
  json::object greeting;
  // "<missing>" when no greeting came.
  std::string token;
};
// Uses EXPECT because ASSERT needs a function that returns void; after a failure the caller still
// gets a tunnel, and its later checks fail. TunnelClient can be neither copied nor moved, so the
// tunnel lives behind a pointer.
std::unique_ptr<Tunnel> OpenTunnel(int port,
                                   const std::string& target = "/tunnel") {
  auto tunnel = std::make_unique<Tunnel>();
  EXPECT_EQ(tunnel->client.Connect(port, target), 101);
  if (auto greeting = tunnel->client.ReadObject())
    tunnel->greeting = std::move(*greeting);
  tunnel->token = Str(tunnel->greeting, "token");
  return tunnel;
}

// `rest` is appended as it stands and brings its own "/" or "?"; an empty one addresses the bare
// tunnel URL.
std::string Url(int port, const std::string& token, const std::string& rest) {
  return "http://127.0.0.1:" + std::to_string(port) + "/t/" + token + rest;
}

// The process id keeps test processes that run at the same time apart. Two of these alive in one
// process would share a single file.
class TempFile {
 public:
  explicit TempFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("relay-keys-" + std::to_string(getpid()) + ".txt")) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // relay is started with the path.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Each case is a full round trip: the sender starts on its own thread, the tunnel client reads the
// event, answers it by request_id, and only then does the sender finish.
TEST(Relay, RelaysWebhooksAndTheirAnswers) {
  const auto relay = StartRelay();
  ASSERT_NE(relay.port, 0);
  auto tunnel = OpenTunnel(relay.port);
  ASSERT_EQ(Str(tunnel->greeting, "type"), "connected");

  struct Case {
    std::string method;
    std::string rest;  // after /t/TOKEN
    std::vector<std::string> headers;
    std::string body;
    // What the client sees.
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string provider;
    std::string event_type;
    // What it answers, and the Content-Type the sender gets.
    int status;
    std::string answer;
    std::string content_type;
  };
  // The cases cover a repeated header, which arrives joined as "a, b"; an empty rest, which
  // becomes "/"; and a bare query, which becomes "/?a=1". The event type comes from a header for
  // GitHub but from the body's "type" for Stripe. A JSON answer is sent on as application/json,
  // while plain or empty text goes out as text/plain.
  const Case cases[] = {
      {"POST",
       "/hooks/github?x=1&y=%20",
       {"X-GitHub-Event: push", "Content-Type: application/json", "X-Multi: a",
        "X-Multi: b"},
       R"({"ref":"refs/heads/main"})",
       "/hooks/github?x=1&y=%20",
       {{"X-GitHub-Event", "push"},
        {"Content-Type", "application/json"},
        {"X-Multi", "a, b"}},
       "github",
       "push",
       201,
       R"({"ok":true})",
       "application/json"},
      {"GET",
       "",
       {},
       "",
       "/",
       {},
       "",
       "",
       200,
       "plain words",
       "text/plain; charset=utf-8"},
      {"PUT",
       "?a=1",
       {"Stripe-Signature: t=1,v1=x"},
       R"({"type":"invoice.paid"})",
       "/?a=1",
       {{"Stripe-Signature", "t=1,v1=x"}},
       "stripe",
       "invoice.paid",
       404,
       "",
       "text/plain; charset=utf-8"},
  };
  // Filled across all cases: an id used twice could send an answer to the wrong sender.
  std::set<std::string> request_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest);
    // Has to run in the background, since the sender waits for an answer that this thread writes
    // further down.
    auto sent = SendHttp(c.method, Url(relay.port, tunnel->token, c.rest),
                         c.body, c.headers);
    const auto event = tunnel->client.ReadObject();
    ASSERT_TRUE(event.has_value());
    // "type" marks greetings, errors and control messages; a webhook event is recognised by its
    // absence.
    EXPECT_FALSE(event->contains("type"));
    const std::string id = Str(*event, "request_id");
    EXPECT_TRUE(request_ids.insert(id).second) << "request_id reused: " << id;
    EXPECT_EQ(Str(*event, "method"), c.method);
    EXPECT_EQ(Str(*event, "path"), c.path);
    EXPECT_EQ(Str(*event, "body"), c.body);
    EXPECT_EQ(Str(*event, "provider"), c.provider);
    EXPECT_EQ(Str(*event, "event_type"), c.event_type);
    ASSERT_TRUE(event->contains("headers") && event->at("headers").is_object());
    const auto& headers = event->at("headers").as_object();
    for (const auto& [name, value] : c.fields)
      EXPECT_EQ(Str(headers, name), value) << name;
    EXPECT_EQ(Str(headers, "Host"), "127.0.0.1:" + std::to_string(relay.port));
    // Our hop's framing is not the webhook's; the client frames its own.
    EXPECT_FALSE(headers.contains("Content-Length"));

    ASSERT_TRUE(tunnel->client.Write(json::serialize(json::object{
        {"request_id", id}, {"status_code", c.status}, {"body", c.answer}})));
    const HttpResult result = Finish(sent);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.answer);
    EXPECT_EQ(result.content_type, c.content_type);
  }
  // One log line per webhook, without the token or the query.
  EXPECT_TRUE(relay.process->WaitForOutput("PUT / 404", 5s));
  EXPECT_EQ(relay.process->CountInOutput("POST /hooks/github 201"), 1u);
  EXPECT_EQ(relay.process->CountInOutput("x=1"), 0u);
  // The token is the tunnel's credential: the log shows its first 8 characters.
  EXPECT_EQ(relay.process->CountInOutput(tunnel->token), 0u);
  EXPECT_EQ(relay.process->CountInOutput(
                "tunnel connected " +
                Url(relay.port, tunnel->token.substr(0, 8), "\u2026")),
            1u);
}

TEST(Relay, GreetingTellsTheTokenUrlAndWhetherTheKeyCounts) {
  // Blanks around a key and empty lines must not count, but the blank inside "key two" belongs to
  // the key.
  const TempFile keys("  key-one  \n\n\tkey two\n");
  const auto open = StartRelay();
  const auto checked = StartRelay({"--api-keys", keys.path()});
  const auto public_url =
      StartRelay({"--public-url", "https://hooks.example.test/"});
  ASSERT_NE(open.port, 0);
  ASSERT_NE(checked.port, 0);
  ASSERT_NE(public_url.port, 0);
  const auto base = [](int port) {
    return "http://127.0.0.1:" + std::to_string(port);
  };

  struct Case {
    // Points at one of the relays above, which outlive the table.
    const Server* relay;
    std::string query;
    bool refused;
    bool anonymous;
    std::string url_base;
  };
  // A relay without a key file takes any key, and an empty key counts as none. With a key file, a
  // missing key still gives an anonymous tunnel, but an unknown one is refused. "key%20two" must
  // be decoded before it is compared. The slash at the end of --public-url is dropped, so the
  // tunnel URL has no "//t/".
  const Case cases[] = {
      {&open, "", false, true, base(open.port)},
      {&open, "?api_key=", false, true, base(open.port)},
      {&open, "?api_key=anything", false, false, base(open.port)},
      {&checked, "?api_key=key-one", false, false, base(checked.port)},
      {&checked, "?other=1&api_key=key%20two", false, false,
       base(checked.port)},
      {&checked, "", false, true, base(checked.port)},
      {&checked, "?api_key=key-three", true, false, ""},
      {&public_url, "", false, true, "https://hooks.example.test"},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.relay->port) + c.query);
    TunnelClient client;
    // The upgrade succeeds even for a key that is refused; the refusal comes as a message
    // afterwards.
    ASSERT_EQ(client.Connect(c.relay->port, "/tunnel" + c.query), 101);
    const auto greeting = client.ReadObject();
    ASSERT_TRUE(greeting.has_value());
    if (c.refused) {
      EXPECT_EQ(Str(*greeting, "type"), "error");
      EXPECT_THAT(Str(*greeting, "message"), HasSubstr("API key"));
      EXPECT_EQ(client.Read(), std::nullopt) << "the connection stays open";
      continue;
    }
    EXPECT_EQ(Str(*greeting, "type"), "connected");
    const std::string token = Str(*greeting, "token");
    // 32 hexadecimal digits hold 128 bits, which makes a token impractical to guess.
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The set spans all three relays, so a token repeated by another relay process fails as well.
    EXPECT_TRUE(tokens.insert(token).second);
    EXPECT_EQ(Str(*greeting, "tunnel_url"), c.url_base + "/t/" + token);
    ASSERT_TRUE(greeting->contains("anonymous"));
    // Compares as JSON values, so the string "true" would not pass for the boolean.
    EXPECT_EQ(greeting->at("anonymous"), json::value(c.anonymous));
  }
  // The prefix covers both the accepted "key-one" and the refused "key-three".
  EXPECT_EQ(checked.process->CountInOutput("key-"), 0u)
      << "API keys are never logged";
}

TEST(Relay, RefusesWhatItCannotRelayAndCarriesOn) {
  const auto relay = StartRelay();
  ASSERT_NE(relay.port, 0);
  // Opened before the bad requests, so the final round trip shows that this same tunnel survived
  // them.
  auto tunnel = OpenTunnel(relay.port);

  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // 20000 bytes in one field are more than the 16 KiB (16384 bytes) allowed for a header.
  const std::string huge_field = "X-Big: " + std::string(20000, 'a') + "\r\n";
  // Raw text is used because several of these are not requests a proper HTTP client would send.
  // The case with the large body sends the header alone: its Content-Length of 20000000 is above
  // 10 MiB (10485760 bytes), and that must be enough for the 413.
  const Case cases[] = {
      {"unknown token",
       "POST /t/0123abcd/x HTTP/1.1\r\nHost: h\r\nContent-Length: "
       "0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"no tunnel path",
       "GET /elsewhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"body over the limit",
       "POST /t/" + tunnel->token +
           " HTTP/1.1\r\nHost: h\r\nContent-Length: 20000000\r\n\r\n",
       "HTTP/1.1 413"},
      {"header over the limit",
       "GET /t/x HTTP/1.1\r\nHost: h\r\n" + huge_field + "\r\n",
       "HTTP/1.1 431"},
      {"WebSocket elsewhere",
       "GET /socket HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: "
       "Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 404"},
      {"malformed key escape",
       "GET /tunnel?api_key=%zz HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a connection of its own, and the relay has to end it; otherwise RawExchange
    // waits out its whole time-out.
    EXPECT_THAT(RawExchange(relay.port, c.request), StartsWith(c.status_line));
  }
  // Still relaying.
  auto sent = SendHttp("POST", Url(relay.port, tunnel->token, "/after"), "x");
  const auto event = tunnel->client.ReadObject();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(tunnel->client.Write(
      json::serialize(json::object{{"request_id", Str(*event, "request_id")},
                                   {"status_code", 200},
                                   {"body", "fine"}})));
  EXPECT_EQ(Finish(sent).status, 200);
}

TEST(Relay, AnswersGatewayTimeoutWhenTheClientStaysSilent) {
  const auto relay = StartRelay({"--response-timeout", "1"});
  ASSERT_NE(relay.port, 0);
  auto tunnel = OpenTunnel(relay.port);
  // Taken before the request is sent, so the measured time covers the relay's full 1 s wait; the
  // 900 ms checked below leave a little slack.
  const auto started = std::chrono::steady_clock::now();
  auto sent = SendHttp("POST", Url(relay.port, tunnel->token, "/slow"), "{}");
  const auto event = tunnel->client.ReadObject();
  ASSERT_TRUE(event.has_value());
  // Neither an unknown id nor a control message answers the event.
  ASSERT_TRUE(tunnel->client.Write(
      R"({"request_id":"not-a-pending-id","status_code":200,"body":"no"})"));
  // This message carries the right request_id, so the "type" field alone must keep it from
  // counting as the answer.
  ASSERT_TRUE(tunnel->client.Write(R"({"type":"note","request_id":")" +
                                   Str(*event, "request_id") +
                                   R"(","status_code":200})"));
  const HttpResult result = Finish(sent);
  EXPECT_EQ(result.status, 504);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // A late answer to the expired event is ignored and the tunnel lives on.
  ASSERT_TRUE(tunnel->client.Write(
      json::serialize(json::object{{"request_id", Str(*event, "request_id")},
                                   {"status_code", 200},
                                   {"body", "late"}})));
  auto next = SendHttp("GET", Url(relay.port, tunnel->token, "/next"));
  const auto second = tunnel->client.ReadObject();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(tunnel->client.Write(
      json::serialize(json::object{{"request_id", Str(*second, "request_id")},
                                   {"status_code", 202},
                                   {"body", ""}})));
  EXPECT_EQ(Finish(next).status, 202);
}

// Separates two failures: a request already waiting when its client leaves gets 502, while one
// that comes afterwards finds no tunnel and gets 404.
TEST(Relay, FailsPendingRequestsWhenTheClientGoesAway) {
  const auto relay = StartRelay();
  ASSERT_NE(relay.port, 0);
  auto tunnel = OpenTunnel(relay.port);
  auto sent =
      SendHttp("POST", Url(relay.port, tunnel->token, "/pending"), "{}");
  // Reading the event proves that the request is pending in the relay. Dropping earlier could let
  // the sender arrive after the token is gone and see 404.
  ASSERT_TRUE(tunnel->client.ReadObject().has_value());
  tunnel->client.Drop();
  const HttpResult result = Finish(sent);
  EXPECT_EQ(result.status, 502);
  EXPECT_EQ(result.content_type, "application/json");
  // The token is gone with its client.
  auto after =
      SendHttp("POST", Url(relay.port, tunnel->token, "/pending"), "{}");
  EXPECT_EQ(Finish(after).status, 404);
}

TEST(Relay, SendsNoBodyWhereTheStatusAllowsNone) {
  const auto relay = StartRelay();
  ASSERT_NE(relay.port, 0);
  auto tunnel = OpenTunnel(relay.port);
  struct Case {
    int status;
    std::string answer;  // what the client puts in "body"
    // What the sender sees, which differs from the client's status where that cannot be a final
    // answer.
    long want_status;
    std::string want_body;  // a part of it; "" for none at all
  };
  // 204 and 304 are passed on with the body dropped. 100 and 101 are interim statuses and cannot
  // end a request, so the sender gets a 502 that names them. The plain 200 at the end shows that
  // the tunnel still works after these.
  const Case cases[] = {
      {204, R"({"ignored":true})", 204, ""},
      {304, "stale copy", 304, ""},
      {100, "interim", 502, "interim status 100"},
      {101, "", 502, "interim status 101"},
      {200, "still relaying", 200, "still relaying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto sent = SendHttp("GET", Url(relay.port, tunnel->token, "/status"));
    const auto event = tunnel->client.ReadObject();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(tunnel->client.Write(
        json::serialize(json::object{{"request_id", Str(*event, "request_id")},
                                     {"status_code", c.status},
                                     {"body", c.answer}})));
    const HttpResult result = Finish(sent);
    EXPECT_EQ(result.status, c.want_status);
    // HasSubstr("") matches any text, so "no body" needs an exact comparison.
    if (c.want_body.empty()) {
      EXPECT_EQ(result.body, "");
    } else {
      EXPECT_THAT(result.body, HasSubstr(c.want_body));
    }
  }
  // HEAD: the header only, even when the client gives a body; the
  // connection stays usable for the next request.
  auto head = std::async(std::launch::async, [&] {
    return RawExchange(
        relay.port,
        "HEAD /t/" + tunnel->token +
            "/h HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET /elsewhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  });
  const auto event = tunnel->client.ReadObject();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(tunnel->client.Write(
      json::serialize(json::object{{"request_id", Str(*event, "request_id")},
                                   {"status_code", 200},
                                   {"body", "abcd"}})));
  ASSERT_EQ(head.wait_for(20s), std::future_status::ready);
  const std::string exchanged = head.get();
  EXPECT_THAT(exchanged, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The length of "abcd" is announced, yet the next status line follows the blank line directly. A
  // body sent here would be taken for the start of the second answer.
  EXPECT_THAT(exchanged, HasSubstr("Content-Length: 4\r\n\r\nHTTP/1.1 404"));
  EXPECT_EQ(exchanged.find("abcd"), std::string::npos);
  EXPECT_EQ(relay.process->CountInOutput("connection failed"), 0u);
}

// The relay is built with the same sanitizer as this test. Sanitizers keep
// freed memory aside and map shadow memory, so its peak memory tells
// nothing about the relay's own use there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryIsTheRelays = false;
#elif defined(__has_feature)
// For compilers that report sanitizers through __has_feature instead of the macros above.
constexpr bool kPeakMemoryIsTheRelays =
    !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
// With neither macros nor __has_feature, no sanitizer is assumed.
constexpr bool kPeakMemoryIsTheRelays = true;
#endif

// VmHWM of a process: the most memory it has held at once.
std::size_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB: for "VmHWM:  5120 kB", stoul skips the blanks, stops
    // after 5120, and the result is 5242880 bytes.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  // Reached when the process is gone or its status has no such line.
  return 0;
}

// Makes a tunnel back up in two ways, by too many queued bytes and by a write that makes no
// progress. In both, the relay must drop the client, answer the waiting senders with the reason
// and forget the token.
TEST(Relay, DropsAClientThatStopsReadingAndAnswersItsSenders) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int senders;
    // A 1 MiB body thus becomes a 6 MiB event, and 9 MiB become 54 MiB, while each body itself
    // stays under the 10 MiB limit.
    std::size_t body_bytes;  // of \x01, which JSON escapes to six bytes each
    std::string why;         // in the senders' 502 and the log
    // Bound on the relay's peak memory growth; 0: not checked.
    std::size_t max_growth;
  };
  const Case cases[] = {
      // 24 events of 6 MiB (144 MiB) meet a 16 MiB queue limit. The relay
      // may hold the queue, the 24 MiB of bodies it reads, and an event
      // being built, but not all the events.
      {"queue over the limit",
       {"--max-queued-mib", "16"},
       24,
       1 * kMiB,
       "not reading",
       96 * kMiB},
      // One 54 MiB event: more than any socket buffers take, less than the
      // default queue limit.
      {"no bytes taken in time",
       {"--write-timeout", "1"},
       1,
       9 * kMiB,
       "took no data for 1 s",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto relay = StartRelay(c.args);
    ASSERT_NE(relay.port, 0);
    // Reads its greeting, speaks now and then, never reads again.
    auto tunnel = OpenTunnel(relay.port);
    // Shows that the client counts as connected and talking; what it fails to do from here on is
    // read.
    ASSERT_TRUE(tunnel->client.Write(R"({"type":"hello"})"));
    // The peak can only rise while the process runs, so the difference taken later is what this
    // case added to it.
    const std::size_t peak_before = PeakResidentBytes(relay.process->pid());

    std::vector<std::future<HttpResult>> sent;
    const std::string body(c.body_bytes, '\x01');
    // All senders have to be in flight together; waiting for each in turn would not let their
    // events pile up in the queue.
    for (int i = 0; i < c.senders; ++i) {
      sent.push_back(
          SendHttp("POST", Url(relay.port, tunnel->token, "/big"), body));
    }
    tunnel->client.Write(R"({"type":"still here"})");  // may fail once dropped
    // How many senders get in before the drop depends on timing, so the test asks for at least one
    // 502 and accepts 404 for the others.
    int answered_502 = 0;
    for (auto& one : sent) {
      const HttpResult result = Finish(one);
      // A sender that came after the drop finds the token gone.
      EXPECT_THAT(result.status, ::testing::AnyOf(502, 404)) << result.body;
      if (result.status == 502) {
        ++answered_502;
        EXPECT_THAT(result.body, HasSubstr(c.why));
      }
    }
    EXPECT_GE(answered_502, 1);
    // The closing text is the start of the reason, which shows that the relay blames the client
    // for the disconnect. Only 8 characters of the token may appear.
    EXPECT_TRUE(relay.process->WaitForOutput(
        "tunnel disconnected " +
            Url(relay.port, tunnel->token.substr(0, 8), "\u2026") +
            " (the tunnel client",
        5s));
    EXPECT_THAT(relay.process->output(), HasSubstr(c.why));
    auto after =
        SendHttp("POST", Url(relay.port, tunnel->token, "/after"), "{}");
    EXPECT_EQ(Finish(after).status, 404) << "the token is forgotten";
    const std::size_t grown =
        PeakResidentBytes(relay.process->pid()) - peak_before;
    std::printf("[   INFO   ] %s: relay peak memory grew by %zu MiB\n",
                c.name.c_str(), grown / kMiB);
    // The second case sets no bound, so its growth is just printed.
    if (c.max_growth != 0 && kPeakMemoryIsTheRelays) {
      EXPECT_LT(grown, c.max_growth);
    }
    EXPECT_EQ(relay.process->CountInOutput(tunnel->token), 0u);
  }
}

// Sends endless data into one part of a request at a time: chunk extension, trailer, chunk
// framing, chunked body, header. The relay has to refuse each early, name the limit and keep its
// memory small, whichever part grows.
TEST(Relay, BoundsEveryPartOfASendersRequest) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Each attack is 200 MiB; refused early, it must cost the relay far less.
  constexpr std::size_t kAttackBytes = 200 * kMiB;
  // Far below the 200 MiB on offer, so a relay that stored the whole request could not pass.
  constexpr std::size_t kMaxGrowth = 32 * kMiB;
  // No tunnel has this token, yet the cases expect 413 and not 404: the limits must hold while the
  // request is still being read.
  const std::string chunked =
      "POST /t/0123abcd/x HTTP/1.1\r\nHost: h\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string letters(64 * 1024, 'a');
  // A chunk of one byte behind a 4 KiB extension: each line is small, the
  // framing is not.
  const std::string small_chunk = "1;e=" + std::string(4087, 'a') + "\r\nx\r\n";
  // The size is hexadecimal: 10000 is 65536, the length of `letters`.
  const std::string big_chunk = "10000\r\n" + letters + "\r\n";

  struct Case {
    std::string name;
    std::string head;
    std::string piece;  // repeated up to kAttackBytes
    std::string tail;   // completes the request, should it get that far
    std::string status_line;
    // Four cases share status 413, so the text has to show which limit was hit.
    std::string why;  // names the limit this case meets
  };
  // In the extension, trailer and header cases `head` ends in the middle of a line, so the
  // repeated letters make that one line longer and longer. The other two repeat complete chunks,
  // each acceptable by itself, and must be caught by their sum.
  const Case cases[] = {
      {"huge chunk extension", chunked + "1;ext=", letters,
       "\r\nx\r\n0\r\n\r\n", "HTTP/1.1 413", "over 64 KiB"},
      {"huge trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", letters,
       "\r\n\r\n", "HTTP/1.1 413", "over 64 KiB"},
      {"framing over the limit in small pieces", chunked, small_chunk,
       "0\r\n\r\n", "HTTP/1.1 413", "over 11 MiB"},
      {"chunked body over the limit", chunked, big_chunk, "0\r\n\r\n",
       "HTTP/1.1 413", "body over 10 MiB"},
      {"header over the limit", "GET /t/x HTTP/1.1\r\nHost: h\r\nX-Big: ",
       letters, "\r\n\r\n", "HTTP/1.1 431", "header over 16 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto relay = StartRelay();
    ASSERT_NE(relay.port, 0);
    const std::size_t peak_before = PeakResidentBytes(relay.process->pid());
    // The repeat count brings each flood to about the same size: 3200 pieces of 64 KiB, or 51200
    // of 4 KiB.
    const FloodResult flood = Flood(relay.port, c.head, c.piece,
                                    kAttackBytes / c.piece.size(), c.tail, 60s);
    EXPECT_THAT(flood.answer, StartsWith(c.status_line));
    // The rest of the request is left unread, so the connection cannot carry another one.
    EXPECT_THAT(flood.answer, HasSubstr("Connection: close"));
    EXPECT_THAT(flood.answer, HasSubstr(c.why));
    // Refused on the way, not after reading it all.
    EXPECT_LT(flood.sent, kAttackBytes / 4);
    const std::size_t peak_after = PeakResidentBytes(relay.process->pid());
    // Must come before the subtraction: a peak of 0 would wrap the unsigned difference to a huge
    // number.
    ASSERT_NE(peak_after, 0u) << "the relay is gone";
    const std::size_t grown = peak_after - peak_before;
    std::printf(
        "[   INFO   ] %s: %zu MiB sent, relay peak memory grew by %zu KiB\n",
        c.name.c_str(), flood.sent / kMiB, grown / 1024);
    if (kPeakMemoryIsTheRelays) {
      EXPECT_LT(grown, kMaxGrowth);
    }
    // The relay carries on.
    EXPECT_THAT(RawExchange(relay.port,
                            "GET /elsewhere HTTP/1.1\r\nHost: h\r\n"
                            "Connection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 404"));
  }
}

TEST(Relay, DropsOnlyTheClientThatAnswersNoPing) {
  // Pings after 1 s of silence, drops after 2 s.
  const auto relay = StartRelay({"--ping-interval", "1"});
  ASSERT_NE(relay.port, 0);
  // Beast answers pings while a read is in progress, and this client starts none after its
  // greeting.
  auto deaf = OpenTunnel(relay.port);  // reads nothing more, so never pongs
  auto alive = OpenTunnel(relay.port);
  // The read left pending here is what lets this client answer pings during the wait below. The
  // same read later receives the webhook, so its 15 s have to outlast the wait of up to 10 s.
  auto event = std::async(std::launch::async,
                          [&] { return alive->client.ReadObject(15s); });

  ASSERT_TRUE(relay.process->WaitForOutput("tunnel disconnected", 10s));
  // The shortened token shows that the disconnected tunnel is the deaf one; the round trip at the
  // end shows that the other survived.
  EXPECT_EQ(relay.process->CountInOutput(
                "disconnected " +
                Url(relay.port, deaf->token.substr(0, 8), "\u2026")),
            1u);
  // Connecting and disconnecting both write log lines, so both tokens are checked for being cut
  // short.
  for (const auto* tunnel : {deaf.get(), alive.get()}) {
    EXPECT_EQ(relay.process->CountInOutput(tunnel->token), 0u)
        << "full token logged";
  }
  auto sent =
      SendHttp("POST", Url(relay.port, alive->token, "/still-there"), "{}");
  ASSERT_EQ(event.wait_for(20s), std::future_status::ready);
  const auto received = event.get();
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(alive->client.Write(
      json::serialize(json::object{{"request_id", Str(*received, "request_id")},
                                   {"status_code", 200},
                                   {"body", "yes"}})));
  EXPECT_EQ(Finish(sent).status, 200);
}

TEST(Relay, ExitsCleanlyOnSignals) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    const auto relay = StartRelay();
    ASSERT_NE(relay.port, 0);
    auto tunnel = OpenTunnel(relay.port);
    // Stopping with a webhook in flight tears down its waiting state too.
    auto sent =
        SendHttp("POST", Url(relay.port, tunnel->token, "/in-flight"), "{}");
    // Makes sure that the webhook is waiting in the relay when the signal arrives.
    ASSERT_TRUE(tunnel->client.ReadObject().has_value());
    relay.process->Signal(signo);
    // Status 0 means that the relay handled the signal and left by itself.
    EXPECT_EQ(relay.process->WaitForExit(10s), 0);
    EXPECT_EQ(Finish(sent).status, 0) << "the sender sees the connection close";
  }
}

TEST(Relay, StartupErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Covers a key file that does not exist, an address that does not parse, one without a port, a
  // zero time-out, a public URL without a scheme and an unknown option. --help is the contrast: it
  // also ends at once, but with success.
  const Case cases[] = {
      {{"--api-keys", "no-such-dir/keys.txt"}, 1},
      {{"--addr", "not-an-address:80"}, 1},
      {{"--addr", "127.0.0.1"}, 1},
      {{"--response-timeout", "0"}, 1},
      {{"--public-url", "hooks.example.test"}, 1},
      {{"--frobnicate"}, 1},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result =
        testing_support::RunToEnd(QUORVANEL_RELAY_BINARY, c.args);
    EXPECT_EQ(result.exit_status, c.status);
    // The relay must find the error before it announces its port; tests and scripts take that line
    // as the sign that it is ready.
    EXPECT_EQ(result.output.find("relay listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
