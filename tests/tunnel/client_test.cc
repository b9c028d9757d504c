// The tunnel client against a WebSocket relay fixture and a local HTTP
// fixture, both real servers on loopback.
#include "tunnel/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <future>
#include <set>
#include <thread>

#include "common/ascii.h"
#include "support/http_fixture.h"
#include "support/ws_relay_fixture.h"
#include "tunnel/client_harness.h"
#include "tunnel/websocket_connection.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing_support::ClientHarness;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::WsRelayFixture;
using testing_support::WsSession;

// Drives a client from the relay's side and checks what reaches the local server, what goes back
// to the relay and what is reported. The event tests share one path: StartSession connects and
// starts listening, the relay session sends an event as JSON text, Answer takes the next reply,
// and the harness hands over the report. The connection tests stop at the result of Connect, and
// the liveness and size tests wait for Listen to end. The client runs on the harness's thread
// while the test thread waits with time limits, so work on a live client is handed to its own
// thread.
class ClientTest : public testing_support::WithoutProxyVariables {};

// A connected, listening client with the relay's side of its session.
struct Session {
  std::shared_ptr<Client> client;
  std::shared_ptr<WsSession> relay;
};

// Throws instead of using ASSERT_*, which works only in functions returning void; GoogleTest turns
// the exception into a test failure. It takes the relay's session 0, so the relay must be a fresh
// one with no earlier connection.
Session StartSession(ClientHarness& harness, WsRelayFixture& relay,
                     int local_port) {
  auto client = harness.Connect(relay.url(), "", local_port);
  if (!client) throw std::runtime_error(client.error().message());
  auto session = relay.WaitForSession(0, 5s);
  if (!session) throw std::runtime_error("no session");
  // on_event has to be in place before Listen starts. The client thread calls it from then on, so
  // setting it later would race with that thread and could lose the first reports.
  harness.RecordEvents(**client);
  harness.StartListen(*client);
  return {*client, session};
}

// A missing key or a value that is not a string throws, so a malformed answer fails the test here
// and is not compared as an empty string.
std::string Text(const boost::json::object& object, std::string_view key) {
  return std::string(object.at(key).as_string());
}

// Each call consumes one message, in the order the relay received them. With several events in
// flight that is the order of completion, so the callers that send more than one at a time check
// request_id to tell which event was answered.
boost::json::object Answer(WsSession& relay) {
  const auto text = relay.NextMessage(10s);
  if (!text) throw std::runtime_error("no answer");
  return boost::json::parse(*text).as_object();
}

TEST_F(ClientTest, ConnectReadsTheGreetingAndSendsAPlainUpgrade) {
  WsRelayFixture relay(
      {.greeting =
           R"({"type":"connected","token":"t1","tunnel_url":"https://r/t1","anonymous":false})"});
  ClientHarness harness;
  auto client = harness.Connect(relay.url(), "k y&z", 3000);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->tunnel_url, "https://r/t1");
  EXPECT_EQ((*client)->token, "t1");
  EXPECT_FALSE((*client)->anonymous);
  // The port is only recorded at this stage. No event is sent, so nothing has to listen on 3000.
  EXPECT_EQ((*client)->local_port, 3000);

  const auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  // The key is percent-encoded before it joins the query: the space becomes %20 and the ampersand
  // %26. A bare ampersand would end the api_key value after "k y" and start a second parameter.
  EXPECT_EQ(session->target(), "/tunnel?api_key=k%20y%26z");
  // Header names are case-insensitive, so they are lowered before the comparison; otherwise a
  // differently spelled User-Agent would slip past the check.
  for (const auto& [name, value] : session->upgrade_headers()) {
    const std::string lower = ascii::ToLower(name);
    EXPECT_NE(lower, "user-agent");
    EXPECT_NE(lower, "sec-websocket-extensions");
    EXPECT_NE(lower, "sec-websocket-protocol");
  }
  harness.Close(*client);
}

// This greeting has no type, tunnel_url or anonymous field and comes in a binary frame. Connect
// still succeeds: an absent URL reads as empty and an absent flag as false. Compare the next test,
// where a flag of the wrong type is an error.
TEST_F(ClientTest, ConnectAcceptsBinaryAndPartialGreetings) {
  WsRelayFixture relay(
      {.greeting = R"({"token":"x"})", .binary_greeting = true});
  ClientHarness harness;
  auto client = harness.Connect(relay.url());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->tunnel_url, "");
  EXPECT_FALSE((*client)->anonymous);
  harness.Close(*client);
}

TEST_F(ClientTest, ConnectFailureTexts) {
  using Handshake = WsRelayFixture::Options::Handshake;
  const std::string error_greeting =
      R"({"type":"error","message":"bad key","code":7})";
  struct Case {
    std::string greeting;
    Handshake handshake;
    std::string want_prefix;
    // Set where the whole text is known in advance. The other cases end in details from the parser
    // or the handshake, so only their beginning is compared.
    bool exact = false;
  };
  const Case cases[] = {
      {error_greeting, Handshake::kNormal, "server error: " + error_greeting,
       true},
      {"not json", Handshake::kNormal,
       "invalid connection message: invalid JSON"},
      {R"({"anonymous":"yes"})", Handshake::kNormal,
       "invalid connection message: "},
      {"", Handshake::kReject403,
       "failed to connect to Quorvanel: WebSocket handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    WsRelayFixture relay({.greeting = c.greeting, .handshake = c.handshake});
    ClientHarness harness;
    const auto client = harness.Connect(relay.url(), "secret-key");
    ASSERT_FALSE(client);
    const std::string text = client.error().message();
    if (c.exact) {
      EXPECT_EQ(text, c.want_prefix);
    } else {
      // A backward search from position 0 can match only at the very start, so a result of 0 means
      // the text begins with the prefix.
      EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
    }
    // The key travels in the URL's query, so a failure text that quoted the URL would print it.
    // This holds for each case, the refused handshake included.
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
    // The connection is closed on every failure after it opened.
    if (c.handshake == Handshake::kNormal) {
      // Only the cases that finish the upgrade leave a session to look at; after the 403 there is
      // none to wait for.
      const auto session = relay.WaitForSession(0, 5s);
      ASSERT_TRUE(session);
      EXPECT_TRUE(session->WaitForDisconnect(5s));
    }
  }
}

TEST_F(ClientTest, ConnectFailsWhenNothingListensOrTheGreetingNeverComes) {
  ClientHarness harness;
  int closed_port;
  {
    // Opening a relay and letting it go out of scope yields a port that was free a moment ago and
    // on which nothing listens now, so the connection is refused at once and does not time out.
    WsRelayFixture gone;
    closed_port = gone.port();
  }
  const auto refused = harness.Connect(
      "ws://127.0.0.1:" + std::to_string(closed_port) + "/tunnel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to connect to Quorvanel: Connection refused");

  WsRelayFixture silent({.greeting = std::nullopt});
  // Connect blocks its caller until the greeting arrives or fails, so it runs on another thread
  // while this one plays the relay and drops the session.
  std::future<Result<std::shared_ptr<Client>>> pending = std::async(
      std::launch::async, [&] { return harness.Connect(silent.url()); });
  // Waiting for the session first puts the drop after the upgrade. Dropping earlier would fail the
  // handshake and give a different error text.
  const auto session = silent.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  session->Drop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto dropped = pending.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(
      dropped.error().message().rfind("failed to read connection message: ", 0),
      0u)
      << dropped.error().message();
}

TEST_F(ClientTest, CancelEndsAWaitForTheGreeting) {
  WsRelayFixture silent({.greeting = std::nullopt});
  ClientHarness harness;
  // The harness's own Connect keeps its Canceller to itself, so this test spawns tunnel::Connect
  // directly. The canceller is shared between the coroutine and the posted call, and lives until
  // both are done with it.
  auto cancel = std::make_shared<Canceller>();
  auto future = boost::asio::co_spawn(
      harness.io(),
      [&harness, cancel, url = silent.url()]() -> boost::asio::awaitable<bool> {
        const std::shared_ptr<LocalHttp> local = harness.local();
        const ProxyEnvironment no_proxy;
        auto client = co_await Connect(url, "", local::LocalServerAt(1), local,
                                      no_proxy, *cancel);
        co_return client.has_value();
      },
      boost::asio::use_future);
  const auto session = silent.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  // Posted to the io_context so that Cancel runs on the thread that runs Connect, not at the same
  // time as it from the test thread.
  boost::asio::post(harness.io(), [cancel] { cancel->Cancel(); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(session->WaitForDisconnect(5s));
}

TEST_F(ClientTest, AnEventIsReplayedAndAnswered) {
  HttpFixture local([](const HttpRequest& request) {
    return HttpReply{.status = 201, .body = "created " + request.body};
  });
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());

  // Several of these fields are meant to be overruled: Host, Content-Length and Content-Type are
  // replaced by the client's own values, while x-github-event and accept-language pass through
  // with only their spelling changed.
  session->SendText(
      R"({"request_id":"r-1","method":"POST","path":"/hooks/gh?x=1&y=%20",)"
      R"("headers":{"x-github-event":"push","content-type":"text/plain","Host":"evil",)"
      R"("Content-Length":"999","accept-language":"fr"},)"
      R"("body":"{\"a\":1}","provider":"github","event_type":"push"})");
  const auto answer = Answer(*session);
  EXPECT_EQ(Text(answer, "request_id"), "r-1");
  EXPECT_EQ(answer.at("status_code"), 201);
  EXPECT_EQ(Text(answer, "body"), "created {\"a\":1}");

  const auto request = local.WaitForRequest(0, 5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/hooks/gh?x=1&y=%20");
  EXPECT_EQ(request->body, "{\"a\":1}");
  EXPECT_EQ(request->Header("Host"),
            "localhost:" + std::to_string(local.port()));
  EXPECT_EQ(request->CountHeader("Host"), 1u);
  // Counted from the body actually sent: {"a":1} is 7 bytes, whatever the 999 in the event says.
  EXPECT_EQ(request->Header("Content-Length"), "7");
  EXPECT_EQ(request->Header("Content-Type"), "application/json");
  // The version is spelled out here, so this line has to change together with
  // build_config::kVersion, from which the delivery test builds the same field.
  EXPECT_EQ(request->Header("User-Agent"), "getquorvanel/1.0.5");
  EXPECT_EQ(request->Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(request->Header("X-Github-Event"), "push");
  EXPECT_EQ(request->Header("Accept-Language"), "fr");
  EXPECT_FALSE(request->Header("Accept"));
  EXPECT_FALSE(request->Header("Expect"));
  // Compares the exact spelling on the wire: the event's accept-language must arrive as
  // Accept-Language.
  bool canonical = false;
  for (const auto& [name, value] : request->headers)
    canonical |= name == "Accept-Language";
  EXPECT_TRUE(canonical);

  const auto report = harness.WaitForEvent(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 201);
  EXPECT_EQ(report->msg.event_type, "push");
  EXPECT_EQ(report->msg.method, "POST");
  EXPECT_GE(report->latency_ms, 0);
  harness.Close(client);
}

TEST_F(ClientTest, IgnoredMessagesGetNoAnswer) {
  HttpFixture local;
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  // Covers a control message, JSON that is neither an object nor null, text that is not JSON, and
  // fields of the wrong type. Each is skipped without ending the session.
  for (const char* ignored : {R"({"type":"ping"})", "[1]", "not json", R"("s")",
                              R"({"headers":{"a":1}})", R"({"method":7})"}) {
    session->SendText(ignored);
  }
  // An empty type counts as no type, so this is an event, and a binary frame is read like a text
  // one. Its answer must come first and alone, which shows that the messages before it produced
  // none.
  session->SendBinary(R"({"request_id":"last","type":""})");
  const auto answer = Answer(*session);
  EXPECT_EQ(Text(answer, "request_id"), "last");
  EXPECT_FALSE(session->NextMessage(300ms));
  harness.Close(client);
}

TEST_F(ClientTest, NullMessageIsAGetToTheRoot) {
  HttpFixture local;
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  // Unlike an array or a string, null is accepted as a message with every field at its default: an
  // empty request_id, no body, method GET and path "/". An empty body on a GET sends no
  // Content-Length.
  session->SendText("null");
  const auto answer = Answer(*session);
  EXPECT_EQ(Text(answer, "request_id"), "");
  EXPECT_EQ(answer.at("status_code"), 200);
  const auto request = local.WaitForRequest(0, 5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/");
  EXPECT_FALSE(request->Header("Content-Length"));
  harness.Close(client);
}

TEST_F(ClientTest, LocalAnswersAndFailures) {
  // Larger than the 10240 bytes of a body that go back to the relay, so the answer must be cut:
  // 20000 bytes in, 10240 out. The 15000 bytes of /gzip are cut at the same size after
  // decompression.
  const std::string big(20000, 'b');
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    if (t == "/big") return {.body = big};
    if (t == "/empty") return {.status = 204};
    if (t == "/gzip") return {.body = std::string(15000, 'z'), .gzip = true};
    // Promises 100 bytes and stops after 40. When the exchange limit runs out the header has
    // already arrived, so the answer keeps status 200 and the 40 bytes received; /slow has no
    // header by then and becomes a 502.
    if (t == "/stall")
      return {.body = std::string(100, 's'), .stall_after_body_bytes = 40};
    if (t == "/malformed") return {.raw = "HTTP/1.1 abc\r\n\r\n"};
    if (t == "/hangup") return {.close_without_answer = true};
    if (t == "/slow") return {.delay = 3s};
    return {.body = "ok"};
  });
  WsRelayFixture relay;
  ClientHarness harness(
      1500ms);  // a short exchange limit keeps the slow case quick
  auto [client, session] = StartSession(harness, relay, local.port());

  struct Case {
    std::string path;
    std::string headers = "{}";
    int want_status;
    std::optional<std::string> want_body;  // nullopt: an {"error":...} object
    bool want_report = true;
    // Looked at only when want_body is unset: a nonzero value compares just the length, and zero
    // expects the error object.
    std::size_t want_body_size = 0;
  };
  // Two kinds of bad event differ in their report. A path that does not begin with "/" cannot form
  // a request and is not reported; "@evil.test/" placed after "localhost:port" would even make
  // evil.test the host. A bad header field is reported with its 502.
  const Case cases[] = {
      {"/big", "{}", 200, std::nullopt, true, 10240},
      {"/empty", "{}", 204, ""},
      {"/gzip", "{}", 200, std::nullopt, true, 10240},
      {"/stall", "{}", 200, std::string(40, 's')},
      {"/malformed", "{}", 502, std::nullopt},
      {"/hangup", "{}", 502, std::nullopt},
      {"/slow", "{}", 502, std::nullopt},
      {"hooks", "{}", 502, R"({"error":"failed to create request"})", false},
      {"@evil.test/", "{}", 502, R"({"error":"failed to create request"})",
       false},
      {"/ok", R"({"bad name":"v"})", 502, std::nullopt},
      {"/ok", R"({"X-A":"v\r\nInjected: 1"})", 502, std::nullopt},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    const std::string request_id = "id-" + std::to_string(++id);
    // The pieces are spliced in as JSON source. The \r\n in the last case is therefore still an
    // escape here and becomes a real line break only when the client parses the message.
    session->SendText(R"({"request_id":")" + request_id +
                      R"(","method":"GET","path":")" + c.path +
                      R"(","headers":)" + c.headers + "}");
    const auto answer = Answer(*session);
    EXPECT_EQ(Text(answer, "request_id"), request_id);
    EXPECT_EQ(answer.at("status_code"), c.want_status);
    const std::string body(answer.at("body").as_string());
    if (c.want_body) {
      EXPECT_EQ(body, *c.want_body);
    } else if (c.want_body_size) {
      EXPECT_EQ(body.size(), c.want_body_size);
    } else {
      const auto error = boost::json::parse(body).as_object();
      EXPECT_TRUE(error.at("error").is_string());
      EXPECT_EQ(error.size(), 1u);
    }
    // Taking the report in each round keeps the queue in step, since one left behind would be read
    // as the next case's. Where none is expected the full 200 ms must pass, so that wait is kept
    // short.
    const auto report = harness.WaitForEvent(c.want_report ? 5s : 200ms);
    EXPECT_EQ(report.has_value(), c.want_report);
    if (report) {
      EXPECT_EQ(report->status, c.want_status);
    }
  }
  // Connections to the local server are reused from one event to the next.
  EXPECT_LT(local.connections_accepted(), local.requests().size());
  harness.Close(client);
}

TEST_F(ClientTest, NoLocalServerGivesA502WithAnErrorObject) {
  int closed_port;
  {
    // Borrows a port and gives it back, so that the event meets a refused connection.
    HttpFixture gone;
    closed_port = gone.port();
  }
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, closed_port);
  session->SendText(
      R"({"request_id":"r","method":"POST","path":"/","body":"x"})");
  const auto answer = Answer(*session);
  EXPECT_EQ(answer.at("status_code"), 502);
  const auto error =
      boost::json::parse(answer.at("body").as_string()).as_object();
  EXPECT_FALSE(error.at("error").as_string().empty());
  const auto report = harness.WaitForEvent(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 502);
  harness.Close(client);
}

TEST_F(ClientTest, AcceptEncodingFromTheEventPassesTheBodyAsReceived) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.body = "zzzz", .gzip = true};
  });
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  // The event names its own encoding, so the client leaves decompression to whoever asked. In the
  // /gzip case of LocalAnswersAndFailures the client adds the field itself and therefore unpacks
  // the body.
  session->SendText(
      R"({"request_id":"r","path":"/","headers":{"accept-encoding":"gzip"}})");
  const auto answer = Answer(*session);
  EXPECT_EQ(answer.at("status_code"), 200);
  const std::string body(answer.at("body").as_string());
  EXPECT_NE(body, "zzzz");  // still compressed (with its bytes read as text)
  EXPECT_EQ(local.WaitForRequest(0, 5s)->Header("Accept-Encoding"), "gzip");
  harness.Close(client);
}

TEST_F(ClientTest, RedirectsAreFollowedByTheRules) {
  HttpFixture local([](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    if (t.starts_with("/r/")) {  // "/r/<code>" redirects once to /final
      return {.status = std::stoi(t.substr(3)),
              .headers = {{"Location", "/final"}}};
    }
    if (t.starts_with("/loop")) {
      // "/loop" is 5 characters and counts as 0; "/loop/3" gives 3 and redirects to "/loop/4".
      // Each hop has its own target, so only a limit on the count can end the chain, not the
      // detection of a repeated address.
      const int n = t.size() > 5 ? std::stoi(t.substr(6)) : 0;
      return {.status = 302,
              .headers = {{"Location", "/loop/" + std::to_string(n + 1)}}};
    }
    return {.body = request.method + " " + request.body};
  });
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  struct Case {
    std::string method, path;
    int want_status;
    std::string want_body;
  };
  // After 301, 302 and 303 a POST or PUT becomes a GET without its body, so the echo is "GET "
  // with nothing behind it. 307 and 308 repeat the method and the body. A HEAD answer carries no
  // body at all.
  const Case cases[] = {
      {"POST", "/r/301", 200, "GET "},    {"POST", "/r/302", 200, "GET "},
      {"PUT", "/r/303", 200, "GET "},     {"POST", "/r/307", 200, "POST data"},
      {"PUT", "/r/308", 200, "PUT data"}, {"HEAD", "/r/302", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    session->SendText(R"({"request_id":"r","method":")" + c.method +
                      R"(","path":")" + c.path + R"(","body":"data"})");
    const auto answer = Answer(*session);
    EXPECT_EQ(answer.at("status_code"), c.want_status);
    EXPECT_EQ(Text(answer, "body"), c.want_body);
  }
  session->SendText(R"({"request_id":"loop","path":"/loop"})");
  const auto answer = Answer(*session);
  EXPECT_EQ(answer.at("status_code"), 502);
  // The first request and ten redirects were made; the eleventh was refused.
  std::size_t loop_requests = 0;
  for (const auto& request : local.requests())
    loop_requests += request.target.starts_with("/loop");
  // These are /loop and /loop/1 up to /loop/10; the redirect to /loop/11 is not followed.
  EXPECT_EQ(loop_requests, 11u);
  harness.Close(client);
}

TEST_F(ClientTest, ASlowEventHoldsUpNoOther) {
  HttpFixture local([](const HttpRequest& request) {
    return request.target == "/slow" ? HttpReply{.body = "slow", .delay = 2s}
                                     : HttpReply{.body = "fast"};
  });
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  // Sent first but answered last: its 2 s delay leaves ample time for the second event to finish,
  // so a client that handled events one by one would swap the two answers.
  session->SendText(R"({"request_id":"slow","path":"/slow"})");
  session->SendText(R"({"request_id":"fast","path":"/fast"})");
  EXPECT_EQ(Answer(*session).at("request_id"), "fast");
  EXPECT_EQ(Answer(*session).at("request_id"), "slow");
  harness.Close(client);
}

TEST_F(ClientTest, PingsCloseFramesAndClose) {
  HttpFixture local;
  WsRelayFixture relay;
  ClientHarness harness;
  {
    auto [client, session] = StartSession(harness, relay, local.port());
    session->Ping("are-you-there");
    EXPECT_EQ(session->NextPong(5s), "are-you-there");
    // The client must echo the relay's close code, and Listen must then return by itself, before
    // Close is called.
    session->SendClose(4000);
    const auto answered = session->WaitForCloseFrame(5s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 4000);
    const auto ended = harness.WaitForListenEnd(5s);
    ASSERT_TRUE(ended);
    harness.Close(client);
  }
}

TEST_F(ClientTest, CloseEndsListenAndLaterAnswersAreDropped) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.body = "late", .delay = 500ms};
  });
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  session->SendText(R"({"request_id":"r","path":"/"})");
  // The local server has the request before the client closes, so the exchange is certain to be in
  // flight. The 500 ms delay leaves time to close before its answer comes.
  ASSERT_TRUE(local.WaitForRequest(0, 5s));
  // The harness's Close empties the pointer it is given. Closing through a copy leaves `client`
  // holding a reference while the late exchange finishes.
  auto keep = client;
  harness.Close(keep);
  EXPECT_TRUE(harness.WaitForListenEnd(5s));
  EXPECT_TRUE(session->WaitForDisconnect(5s));
  // The exchange still completes and is reported; its answer is lost.
  const auto report = harness.WaitForEvent(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  EXPECT_FALSE(session->NextMessage(200ms));
}

TEST_F(ClientTest, ASilentRelayIsNoticedWithinTwiceTheLivenessTime) {
  // Tied to the expected text: silence is noticed after up to two periods, and twice 150 ms is the
  // 0.3 s it names. Change both together.
  constexpr auto kLivenessForTest = 150ms;
  const std::string silence =
      "the relay sent nothing for 0.3 s, not even a pong";
  ClientHarness harness;
  {  // Silent from the upgrade on: the greeting never comes.
    // With reading off the relay never sees the client's pings and so sends no pongs; an idle
    // relay that still read would keep the session alive.
    WsRelayFixture relay({.greeting = std::nullopt, .read = false});
    const auto client = harness.Connect(relay.url(), "", 1, kLivenessForTest);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(),
              "failed to read connection message: " + silence);
  }
  {  // Silent after the greeting: Listen ends with that failure.
    WsRelayFixture relay({.read = false});
    auto client = harness.Connect(relay.url(), "", 1, kLivenessForTest);
    ASSERT_TRUE(client) << client.error().message();
    harness.StartListen(*client);
    const auto ended = harness.WaitForListenEnd(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->message(), silence);
    harness.Close(*client);
  }
}

TEST_F(ClientTest, ARelayThatAnswersPingsKeepsTheSession) {
  WsRelayFixture relay;  // reads, so it answers each ping with a pong
  ClientHarness harness;
  auto client = harness.Connect(relay.url(), "", 1, 100ms);
  ASSERT_TRUE(client);
  harness.StartListen(*client);
  // Pongs alone must count as a sign of life, as the relay sends no messages after its greeting.
  // If they did not, the session would end after about 200 ms, well within this second.
  EXPECT_FALSE(harness.WaitForListenEnd(1s));  // ten liveness periods
  harness.Close(*client);
}

TEST_F(ClientTest, AMessageAboveTheLimitEndsTheSession) {
  HttpFixture local;
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  // A large message within the limit is read (this one is a control
  // message, so it gets no answer) and the session goes on.
  session->SendText(R"({"type":"big","pad":")" + std::string(4u << 20, 'x') +
                    "\"}");
  session->SendText(R"({"request_id":"after"})");
  EXPECT_EQ(Text(Answer(*session), "request_id"), "after");

  // One byte above the limit. Text that is not JSON is merely ignored at a normal size, so only
  // the size can end the session here.
  session->SendText(std::string(kMessageLimit + 1, 'x'));
  const auto ended = harness.WaitForListenEnd(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "a message from the relay is larger than 32 MiB");
  harness.Close(client);
}

TEST_F(ClientTest, AnEventWithEightyThousandHeaderFieldsHoldsUpNothing) {
  HttpFixture local;
  WsRelayFixture relay;
  ClientHarness harness;
  auto [client, session] = StartSession(harness, relay, local.port());
  std::string many = R"({"request_id":"many","headers":{)";
  for (int i = 0; i < 80000; ++i) {
    if (i > 0) many += ',';
    // The 80000 fields have 70000 distinct names: from i = 70000 on, the names x-field-0 to
    // x-field-9999 come a second time. This exercises duplicates as well as sheer number.
    many += "\"x-field-" + std::to_string(i % 70000) + "\":\"v\"";
  }
  session->SendText(many + "}}");
  session->SendText(R"({"request_id":"next"})");
  // Both are answered (the local server may refuse so large a header; the
  // answer then says so) and the loop went on to the next event.
  std::set<std::string> answered;
  // Collected in a set because either answer may come first; two different ids in two messages
  // also show that neither event was answered twice.
  for (int i = 0; i < 2; ++i)
    answered.insert(Text(Answer(*session), "request_id"));
  EXPECT_EQ(answered, (std::set<std::string>{"many", "next"}));
  harness.Close(client);
}

TEST_F(ClientTest, AFrameHeaderDeclaringTooMuchIsRefusedBeforeAnyAllocation) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  // A relay that completes the upgrade, greets, then sends a frame header
  // declaring 2^62 bytes.
  net::io_context server_io;
  // Port 0 lets the system pick a free port, which is read back below for the client's URL. The
  // acceptor listens from here on, so the client can connect even before the server thread reaches
  // accept.
  net::ip::tcp::acceptor acceptor(server_io,
                                  {net::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread server([&] {
    try {
      websocket::stream<net::ip::tcp::socket> ws(acceptor.accept());
      ws.accept();
      ws.text(true);
      ws.write(net::buffer(std::string(
          R"({"type":"connected","tunnel_url":"https://relay.test/t/x"})")));
      const unsigned char huge[] = {0x81, 0x7F, 0x40, 0, 0,   0,
                                    0,    0,    0,    0, 0x61};
      // Also the condition of the read loop below: a failed write or the client's departure sets
      // it and lets the thread finish.
      boost::system::error_code ignored;
      // Goes to the socket beneath the WebSocket stream, because ws.write would build a frame
      // header that matches its payload.
      net::write(ws.next_layer(), net::buffer(huge), ignored);
      // Held open, whatever the client answers, until it goes.
      char scratch[512];
      while (!ignored) ws.next_layer().read_some(net::buffer(scratch), ignored);
    } catch (const std::exception&) {
      // The client's side of the test reports what went wrong.
    }
  });
  ClientHarness harness;
  // A short liveness also bounds the closing handshake that follows.
  auto client = harness.Connect(
      "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", "", 1, 200ms);
  ASSERT_TRUE(client) << client.error().message();
  harness.StartListen(*client);
  // The session ends at once, with no attempt to allocate 2^62 bytes. This
  // relay answers no close frame, so the failure reported is that of the
  // closing handshake Beast runs after refusing the frame (one that answers
  // gets the size text: AMessageAboveTheLimitEndsTheSession).
  const auto ended = harness.WaitForListenEnd(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(),
            "the relay broke the WebSocket protocol and left the closing "
            "handshake unanswered");
  harness.Close(*client);
  // The server thread stays in its read loop until the client's connection goes, so it is joined
  // only after the client is closed. It must be joined before the end of the scope, since
  // destroying a joinable std::thread ends the program.
  server.join();
}

}  // namespace
}  // namespace qv::tunnel
