// The local HTTP client against real loopback servers that misbehave on
// request: failure texts, retries, redirects that leave the local server,
// gzip bombs, and teardown with exchanges in flight.
#include "tunnel/local_http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio.hpp>

#include "support/http_fixture.h"
#include "tunnel/client_harness.h"

namespace tunnel {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::ClientHarness;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;

LocalRequest Request(int port, std::string target, std::string method = "GET",
                     std::string body = "") {
  LocalRequest request;
  request.method = std::move(method);
  request.port = port;
  request.target = std::move(target);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  // Reads the field, because the method parameter was moved from above.
  request.accept_gzip = request.method != "HEAD";
  request.started = std::chrono::steady_clock::now();
  return request;
}

// Runs one exchange on the harness's loop and hands back its result. The client and request are
// coroutine parameters, not captures, because parameters are kept in the coroutine's frame while
// captures would die with the lambda.
Result<LocalAnswer> Exchange(ClientHarness& harness, LocalRequest request) {
  return harness.Run(
      [](std::shared_ptr<LocalHttpClient> local,
         LocalRequest request) -> net::awaitable<Result<LocalAnswer>> {
        co_return co_await local->Exchange(std::move(request));
      }(harness.local(), std::move(request)),
      40s);
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after the init. It covers the
  // worst case, which lets a single Z_FINISH call complete; the string is cut to the real size
  // afterwards.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The fixture is destroyed on return, so the port it was given no longer has a listener and a
// connect there is refused.
int ClosedPort() {
  HttpFixture gone;
  return gone.port();
}

TEST(LocalHttpClient, FailureTexts) {
  HttpFixture local([](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    // Longer than the 500 ms given to the harness below, which the expected text shows as "0.5 s".
    if (t == "/slow") return {.delay = 2s};
    if (t == "/malformed") return {.raw = "HTTP/1.1 abc\r\n\r\n"};
    if (t == "/status-001")  // found by fuzzing: passed on as status 1
      return {.raw = "HTTP/1.1 001 Created\r\nContent-Length: 0\r\n\r\n"};
    if (t == "/status-099") return {.raw = "HTTP/1.0 099 X\r\n\r\n"};
    if (t == "/hangup") return {.close_without_answer = true};
    // Ends inside a header name. Some bytes have arrived, so the text differs from that of
    // "/hangup", where none did.
    if (t == "/half") return {.raw = "HTTP/1.1 200 OK\r\nContent-Le"};
    // Each hop gets a new target ("/loop", "/loopx", "/loopxx"), so only counting the redirects
    // can end the chain, not spotting a repeated URL.
    if (t.starts_with("/loop"))
      return {.status = 302, .headers = {{"Location", t + "x"}}};
    // The two magic bytes are right, but the third is a space where gzip needs method 8, hence
    // "unknown compression method".
    if (t == "/corrupt") {
      return {.headers = {{"Content-Encoding", "gzip"}},
              .body = "\x1f\x8b not really gzip"};
    }
    return {};
  });
  const std::string at = "localhost:" + std::to_string(local.port());
  const int closed = ClosedPort();
  ClientHarness harness(500ms);
  struct Case {
    int port;
    std::string target;
    std::string want;
  };
  // The start of each text names the stage that failed: connecting, waiting for the answer or
  // reading it. The refused case lists both addresses tried for localhost, IPv6 first.
  const Case cases[] = {
      {closed, "/",
       "connecting to localhost:" + std::to_string(closed) +
           ": [::1]: Connection refused, 127.0.0.1: Connection refused"},
      {local.port(), "/slow",
       "waiting for the answer from " + at + ": timed out after 0.5 s"},
      {local.port(), "/malformed",
       "waiting for the answer from " + at + ": malformed answer: bad status"},
      {local.port(), "/status-001",
       "waiting for the answer from " + at + ": malformed answer: bad status"},
      {local.port(), "/status-099",
       "waiting for the answer from " + at + ": malformed answer: bad status"},
      {local.port(), "/hangup",
       "waiting for the answer from " + at +
           ": connection closed before an answer"},
      {local.port(), "/half",
       "waiting for the answer from " + at +
           ": connection closed in the middle of the answer"},
      {local.port(), "/loop",
       "too many redirects: stopped after 10 redirects from " + at},
      {local.port(), "/corrupt",
       "reading the answer from " + at +
           ": corrupt gzip body: unknown compression method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = Exchange(harness, Request(c.port, c.target));
    ASSERT_FALSE(answer) << answer->status_code;
    EXPECT_EQ(answer.error().message(), c.want);
  }
}

TEST(LocalHttpClient, AReusedConnectionClosedByTheServerIsRetriedOnceOnANewOne) {
  // "/drop" is dropped unanswered on a connection that served a request
  // before; "/drop-always" on every connection.
  std::map<std::size_t, int> served;  // per connection, on the fixture thread
  // The handler refers to the map, which is declared first so that it outlives the fixture calling
  // it.
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    // The post-increment yields the count before this request, so the first request on a
    // connection sees false and later ones true.
    const bool used = served[request.connection_id]++ > 0;
    if (request.target == "/drop-always" ||
        (request.target == "/drop" && used)) {
      return {.close_without_answer = true};
    }
    return {.body = "ok " + request.body};
  });
  ClientHarness harness;
  const int port = local.port();
  // Leaves an idle connection behind. Without it "/drop" would travel on a new connection and be
  // answered at the first try, and no retry would be tested.
  ASSERT_TRUE(Exchange(harness, Request(port, "/warm")));

  // A POST is retried too, and its body must be sent again in full: "ok b" comes from the second
  // sending.
  const auto retried = Exchange(harness, Request(port, "/drop", "POST", "b"));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->body, "ok b");

  // This starts on the connection that the retry of "/drop" opened, which has served one request
  // by now.
  const auto failed = Exchange(harness, Request(port, "/drop-always"));
  ASSERT_FALSE(failed);
  // Sent on the reused connection and once more on a new one, never again.
  std::map<std::string, int> sent;
  for (const auto& request : local.requests()) ++sent[request.target];
  EXPECT_EQ(sent["/warm"], 1);
  EXPECT_EQ(sent["/drop"], 2);
  EXPECT_EQ(sent["/drop-always"], 2);
}

// A fresh harness has no idle connection, so the first try already uses a new one and its failure
// is final. Repeating the POST could make the server act on it twice.
TEST(LocalHttpClient, ANewConnectionIsNeverRetried) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.close_without_answer = true};
  });
  ClientHarness harness;
  EXPECT_FALSE(Exchange(harness, Request(local.port(), "/", "POST", "x")));
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST(LocalHttpClient, RedirectsOutOfTheLocalServerComeBackAsTheyAre) {
  HttpFixture elsewhere;
  // Another port, scheme or host each count as leaving the local server, and such a redirect is
  // returned with its own status and body. Only "/same" is followed, so it ends in 200.
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    const std::string other = std::to_string(elsewhere.port());
    if (request.target == "/other-port")
      return {.status = 307,
              .headers = {{"Location", "http://127.0.0.1:" + other + "/x"}},
              .body = "moved"};
    if (request.target == "/https")
      return {.status = 302,
              .headers = {{"Location", "https://localhost/"}},
              .body = "moved"};
    if (request.target == "/name")
      return {.status = 301,
              .headers = {{"Location", "http://evil.test/"}},
              .body = "moved"};
    if (request.target == "/same")
      return {.status = 302, .headers = {{"Location", "/final"}}};
    return {.body = "final"};
  });
  ClientHarness harness;
  struct Case {
    std::string target;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"/other-port", 307, "moved"},
      {"/https", 302, "moved"},
      {"/name", 301, "moved"},
      {"/same", 200, "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Sends a body, so following a redirect away could hand the request's content to another
    // server.
    const auto answer =
        Exchange(harness, Request(local.port(), c.target, "POST", "secret"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.want_status);
    EXPECT_EQ(answer->body, c.want_body);
  }
  // Only "/other-port" points at this fixture; for the other two, the unchanged status and body
  // show that the redirect was not followed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(LocalHttpClient, AGzipBombCostsOnlyTheBytesPassedOn) {
  const std::string bomb = Gzip(std::string(64u << 20, 'A'));
  HttpFixture local([&](const HttpRequest&) {
    return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
  });
  ClientHarness harness;
  const auto answer = Exchange(harness, Request(local.port(), "/"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status_code, 200);
  // Reaching the limit cuts the body short but is no error: the answer keeps status 200 and
  // exactly the first kLocalBodyLimit bytes.
  EXPECT_EQ(answer->body, std::string(kLocalBodyLimit, 'A'));
  // The rest was never read, so that connection is not kept.
  EXPECT_EQ(harness.local()->idle_connections(), 0u);
}

TEST(LocalHttpClient, TornDownWithExchangesInFlight) {
  HttpFixture local([](const HttpRequest&) {
    // The delay holds the answers back so that the exchanges are still waiting when the harness is
    // destroyed.
    return HttpReply{.body = "late", .delay = 3s};
  });
  // Held by pointer so that the test can destroy it midway, while the fixture is still running.
  auto harness = std::make_unique<ClientHarness>();
  for (int i = 0; i < 20; ++i) {
    net::co_spawn(
        harness->io(),
        [](std::shared_ptr<LocalHttpClient> local,
           LocalRequest request) -> net::awaitable<void> {
          // The result is dropped, since no exchange is meant to finish. Each frame holds its own
          // reference to the client, which therefore lives at least until the last frame is freed.
          co_await local->Exchange(std::move(request));
        }(harness->local(), Request(local.port(), "/")),
        net::detached);
  }
  // The index counts from zero, so 19 waits for the twentieth request. Tearing down earlier could
  // catch exchanges that had not reached the server yet.
  ASSERT_TRUE(local.WaitForRequest(19, 10s));
  // The loop stops with every exchange suspended; destroying it frees their
  // frames, sockets and the pool they share (checked by the sanitizer
  // builds).
  harness.reset();
  EXPECT_EQ(local.requests().size(), 20u);
}

}  // namespace
}  // namespace tunnel
