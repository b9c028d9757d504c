// The local HTTP client against real loopback servers that misbehave on
// request: failure texts, retries, redirects that leave the local server,
// gzip bombs, and teardown with exchanges in flight.
#include "local/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "local/internal/connection_pool.h"
#include "support/gzip.h"
#include "support/http_fixture.h"
#include "support/local_harness.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::LocalHarness;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;

// Dereferences what BuildLocalRequest returns without looking at it, so it is meant for arguments
// that are known to build. A caller that passes a bad target or field gets no readable failure
// here.
LocalRequest Request(int port, std::string target, std::string method = "GET",
                     std::string body = "", const HeaderList& fields = {}) {
  return *BuildLocalRequest(method, target, fields, std::move(body), port);
}

Result<LocalAnswer> Exchange(LocalHarness& harness, LocalRequest request) {
  // The lambda captures nothing and takes the client and the request as by-value parameters. Those
  // are moved into the coroutine's frame, while captures would stay in the closure, a temporary
  // that the suspended coroutine could outlive.
  return harness.Run(
      [](std::shared_ptr<LocalHttpClient> local,
         LocalRequest request) -> net::awaitable<Result<LocalAnswer>> {
        co_return co_await local->Exchange(std::move(request));
      }(harness.local(), std::move(request)),
      40s);
}

using testing_support::Gzip;

// Read on the client's own thread, where the pool lives.
std::size_t IdleConnections(LocalHarness& harness) {
  return harness.Run([](std::shared_ptr<LocalHttpClient> local)
                         -> net::awaitable<std::size_t> {
    co_return local->idle_connections();
  }(harness.local()));
}

// The port number is read before `gone` is destroyed at the closing brace. What comes back is
// therefore a port that a fixture held a moment ago and that should now refuse connections, as
// long as no other process takes it in between.
int ClosedPort() {
  HttpFixture gone;
  return gone.port();
}

// Runs one request per way of failing and compares the whole message, so rewording a text in the
// client means changing it here too. The cases share one server and one harness, so each also
// shows that the failure before it left the client usable.
TEST(LocalHttpClient, FailureTexts) {
  HttpFixture local([](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    // Four times the 500 ms given to the harness below, so the client gives up first and the text
    // says 0.5 s.
    if (t == "/slow") return {.delay = 2s};
    if (t == "/malformed") return {.raw = "HTTP/1.1 abc\r\n\r\n"};
    if (t == "/status-001")  // found by fuzzing: passed on as status 1
      return {.raw = "HTTP/1.1 001 Created\r\nContent-Length: 0\r\n\r\n"};
    if (t == "/status-099") return {.raw = "HTTP/1.0 099 X\r\n\r\n"};
    // Nothing at all is sent here, while "/half" below stops inside a header line. The client
    // words the two differently, so both are needed.
    if (t == "/hangup") return {.close_without_answer = true};
    if (t == "/half") return {.raw = "HTTP/1.1 200 OK\r\nContent-Le"};
    // Each answer appends an x to the target it was asked for: /loop leads to /loopx, that to
    // /loopxx, and so on. Every one of them still starts with "/loop", so the chain has no end but
    // the client's own count of 10.
    if (t.starts_with("/loop"))
      return {.status = 302, .headers = {{"Location", t + "x"}}};
    // The body opens with gzip's two magic bytes, but a space stands where the compression method
    // belongs. The decoder therefore fails on the header, before any data.
    if (t == "/corrupt") {
      return {.headers = {{"Content-Encoding", "gzip"}},
              .body = "\x1f\x8b not really gzip"};
    }
    return {};
  });
  const std::string at = "localhost:" + std::to_string(local.port());
  const int closed = ClosedPort();
  LocalHarness harness(500ms);
  struct Case {
    int port;
    std::string target;
    std::string want;
  };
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
    // The status is printed when an exchange succeeds against expectation, as there is then no
    // error message to show.
    ASSERT_FALSE(answer) << answer->status_code;
    EXPECT_EQ(answer.error().message(), c.want);
  }
}

TEST(LocalHttpClient, OnlyAReplayableRequestIsSentAgainAfterADrop) {
  // "/drop" is read and dropped unanswered on a connection that served a
  // request before, as a server restarting mid-request does; "/drop-always"
  // on every connection.
  std::map<std::size_t, int> served;  // per connection, on the fixture thread
  // The handler writes to `served` through a reference, so the map is declared before the fixture
  // and is destroyed after it.
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    // operator[] starts a new connection at 0 and the increment comes after the read. The first
    // request on a connection thus gives false and each later one true.
    const bool used = served[request.connection_id]++ > 0;
    if (request.target == "/drop-always" ||
        (request.target == "/drop" && used)) {
      return {.close_without_answer = true};
    }
    return {.body = "ok " + request.method};
  });
  LocalHarness harness;
  const int port = local.port();
  const std::string closed =
      "waiting for the answer from localhost:" + std::to_string(port) +
      ": connection closed before an answer";
  struct Case {
    std::string method;
    std::optional<std::string> idempotency_key;
    std::string want;  // the answer's body, or the failure's text
    int want_sent;
  };
  // Traced for GET: /warm leaves an idle connection, /drop goes out on it and is dropped, and the
  // client sends it again on a new connection, where `used` is false and "ok GET" comes back. That
  // makes 2 requests received. For a POST without a key the drop itself is the result, after 1.
  const Case cases[] = {
      {"GET", {}, "ok GET", 2},
      {"HEAD", {}, "", 2},
      {"OPTIONS", {}, "ok OPTIONS", 2},
      {"TRACE", {}, "ok TRACE", 2},
      {"POST", "k-1", "ok POST", 2},
      {"DELETE", "k-2", "ok DELETE", 2},
      // The server may have acted on these: never sent twice.
      {"POST", {}, closed, 1},
      {"PUT", {}, closed, 1},
      {"PATCH", {}, closed, 1},
      {"DELETE", {}, closed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.idempotency_key.value_or("-"));
    // Puts a connection that has served a request into the pool for the next one to take. Without
    // it /drop could go out on a new connection, be answered there, and count only 1. It is needed
    // in each round, because a round that ends in a failure leaves no connection behind.
    ASSERT_TRUE(Exchange(harness, Request(port, "/warm")));
    // The fixture's list of requests grows over the whole test, so each round counts from here and
    // leaves its own /warm out.
    const std::size_t before = local.requests().size();
    HeaderList fields;
    if (c.idempotency_key)
      fields.emplace_back("Idempotency-Key", *c.idempotency_key);
    LocalRequest request = Request(port, "/drop", c.method, "b", fields);
    const auto answer = Exchange(harness, std::move(request));
    // One column serves both outcomes: the body if there is an answer, otherwise the failure's
    // text. HEAD expects an empty string, as its answer carries no body.
    EXPECT_EQ(answer ? answer->body : answer.error().message(), c.want);
    EXPECT_EQ(local.requests().size() - before, c.want_sent);
  }

  // A replayable request is sent once more on a new connection, never again.
  ASSERT_TRUE(Exchange(harness, Request(port, "/warm")));
  const std::size_t before = local.requests().size();
  EXPECT_FALSE(Exchange(harness, Request(port, "/drop-always")));
  // The kept connection drops the request, then the new one does too. The client reports that
  // second drop instead of trying a third time.
  EXPECT_EQ(local.requests().size() - before, 2u);
}

// The harness is new and its pool empty, so the request can only go out on a new connection. A
// drop there does not point to a connection that had gone stale, and the failure is reported after
// a single send.
TEST(LocalHttpClient, ANewConnectionIsNeverRetried) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.close_without_answer = true};
  });
  LocalHarness harness;
  EXPECT_FALSE(Exchange(harness, Request(local.port(), "/", "POST", "x")));
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST(LocalHttpClient, RedirectsOutOfTheLocalServerComeBackAsTheyAre) {
  // A real second server, so that a redirect followed by mistake would arrive somewhere and show
  // up in its list of requests. It comes before `local` because that handler reads its port
  // through a reference.
  HttpFixture elsewhere;
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    const std::string other = std::to_string(elsewhere.port());
    // A 307 asks for the same method and body to be sent again, so following this one would hand
    // the POST body to the server on the other port. The client returns the redirect itself, with
    // its own status and body.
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
    // A Location that is only a path stays on the same server, so this is the one redirect of the
    // four that is followed. It shows that the others are held back for where they lead, not
    // because redirects are off.
    if (request.target == "/same")
      return {.status = 302, .headers = {{"Location", "/final"}}};
    return {.body = "final"};
  });
  LocalHarness harness;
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
    const auto answer =
        Exchange(harness, Request(local.port(), c.target, "POST", "secret"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.want_status);
    EXPECT_EQ(answer->body, c.want_body);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(LocalHttpClient, AGzipBombCostsOnlyTheBytesPassedOn) {
  // 64 MiB of one letter, which deflate packs about a thousand to one, so only some tens of
  // kilobytes travel. A limit on the bytes received would not notice it; the limit has to apply to
  // the unpacked bytes.
  const std::string bomb = Gzip(std::string(64u << 20, 'A'));
  HttpFixture local([&](const HttpRequest&) {
    return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
  });
  LocalHarness harness;
  const auto answer = Exchange(harness, Request(local.port(), "/"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status_code, 200);
  // Reaching the limit is not a failure: the answer keeps its status, and its body is cut to
  // exactly kLocalBodyLimit bytes.
  EXPECT_EQ(answer->body, std::string(kLocalBodyLimit, 'A'));
  // The rest was never read, so that connection is not kept.
  EXPECT_EQ(IdleConnections(harness), 0u);
}

TEST(LocalHttpClient, ReachesAServerOnEitherLoopbackAddress) {
  using Address = HttpFixture::Options::Address;
  // The server listens on one of the two addresses at a time, so for one of them the client's
  // first attempt is refused and it has to go on to the other.
  for (const Address address : {Address::kIpv6, Address::kIpv4}) {
    HttpFixture local({.address = address}, [](const HttpRequest& request) {
      return HttpReply{.body = "on " + request.Header("Host").value_or("")};
    });
    SCOPED_TRACE(local.host());
    LocalHarness harness;
    for (int i = 0; i < 2; ++i) {  // the second one goes where the first did
      const auto answer = Exchange(harness, Request(local.port(), "/"));
      ASSERT_TRUE(answer) << answer.error().message();
      // The Host field names localhost whichever address was reached, so the server cannot tell
      // from it which one the client used.
      EXPECT_EQ(answer->body, "on localhost:" + std::to_string(local.port()));
    }
    // Two requests over one accepted connection: the second took the idle one instead of trying
    // the addresses afresh.
    EXPECT_EQ(local.connections_accepted(), 1u);
  }
}

TEST(LocalHttpClient, AnswerFramings) {
  // A body of two gzip members, as `cat a.gz b.gz` writes it.
  const std::string two_members = Gzip("one member ") + Gzip("and another");
  // Each target ends its answer in a different way, and the client has to find that end exactly.
  // Stopping early loses body bytes, and reading on waits for bytes that do not come.
  HttpFixture local([&](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    if (t == "/gzip-members") {
      return {.headers = {{"Content-Encoding", "gzip"}}, .body = two_members};
    }
    // Two interim answers, 100 and 103, come before the real one. The client has to read past both
    // and return the 201.
    if (t == "/interim") {
      return {
          .status = 201,
          .body = "final",
          .interim = {{100, {}}, {103, {{"Link", "</a.css>; rel=preload"}}}}};
    }
    if (t == "/http10") return {.body = "until close", .close_delimited = true};
    // The 15 characters go out as three chunks of 5, followed by a trailer field. The trailer has
    // to be read as well, or it would still be in the stream when the connection is used again.
    if (t == "/chunked") {
      return {.body = "in three pieces",
              .chunk_size = 5,
              .trailers = {{"X-Checksum", "abc"}}};
    }
    // Five chunks, four of 7000 bytes and one of 2000, together more than kLocalBodyLimit. The
    // body has to be cut at the limit, wherever that falls among the chunks.
    if (t == "/chunked-big")
      return {.body = std::string(30000, 'c'), .chunk_size = 7000};
    // An answer to HEAD ends with its header, as a 304 does, whatever length its fields give. A
    // client that waited for a body would run into its timeout.
    if (t == "/head") return {.body = "not for HEAD"};
    if (t == "/304") return {.status = 304};
    return {};
  });
  LocalHarness harness;
  struct Case {
    std::string target, method;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"/interim", "POST", 201, "final"},
      {"/http10", "GET", 200, "until close"},
      {"/chunked", "GET", 200, "in three pieces"},
      {"/chunked-big", "GET", 200, std::string(kLocalBodyLimit, 'c')},
      {"/head", "HEAD", 200, ""},
      {"/304", "GET", 304, ""},
      {"/gzip-members", "GET", 200, "one member and another"},
      {"/chunked", "GET", 200, "in three pieces"},  // on a reused connection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer =
        Exchange(harness, Request(local.port(), c.target, c.method));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.want_status);
    EXPECT_EQ(answer->body, c.want_body);
  }
}

TEST(LocalHttpClient, IdleConnectionsTheServerClosesAreDropped) {
  HttpFixture local({.idle_timeout = 200ms}, {});
  LocalHarness harness;
  ASSERT_TRUE(Exchange(harness, Request(local.port(), "/first")));
  EXPECT_EQ(IdleConnections(harness), 1u);
  // Watched once idle a second, the closed connection goes: bounded wait.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Each look runs on the client's own thread, so this thread can only ask again and again. If the
  // deadline ends the loop, the check after it fails instead of the test hanging.
  while (IdleConnections(harness) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(IdleConnections(harness), 0u);
  const auto second = Exchange(harness, Request(local.port(), "/second"));
  ASSERT_TRUE(second) << second.error().message();
  // Each request went out once, each on its own connection.
  EXPECT_EQ(local.requests_per_connection(), (std::vector<std::size_t>{1, 1}));
}

TEST(LocalHttpClient, ARequestOnAConnectionJustClosedIsSentOnceMore) {
  // The server closes idle connections sooner than the pool looks at them.
  HttpFixture local({.idle_timeout = 100ms}, {});
  LocalHarness harness;
  ASSERT_TRUE(Exchange(harness, Request(local.port(), "/first")));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the server has really closed the connection. Otherwise the second request could
  // still find it open, and the case under test would not arise.
  while (local.idle_closes() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(local.idle_closes(), 1u);
  // A POST without an idempotency key, which is not sent again once a server has read it and
  // dropped it. Here the server had closed before the request was written, so sending it on a new
  // connection cannot make it act twice.
  const auto second =
      Exchange(harness, Request(local.port(), "/second", "POST", "b"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(local.requests().size(), 2u);  // never sent twice
}

// Runs `count` exchanges at once and waits for all of them.
std::vector<Result<LocalAnswer>> ExchangeAtOnce(
    LocalHarness& harness, const std::vector<LocalRequest>& requests) {
  return harness.Run(
      [](std::shared_ptr<LocalHttpClient> local,
         std::vector<LocalRequest> requests)
          -> net::awaitable<std::vector<Result<LocalAnswer>>> {
        const auto executor = co_await net::this_coro::executor;
        // Sized once and not changed after that, because each exchange keeps a reference to its
        // slot. The optional lets a slot stay empty until its answer is in.
        std::vector<std::optional<Result<LocalAnswer>>> slots(requests.size());
        std::size_t left = requests.size();
        // Used as an event, not a clock: its expiry is the furthest time there is, so only
        // cancel() ends a wait on it.
        net::steady_timer all_done(
            executor, std::chrono::steady_clock::time_point::max());
        for (std::size_t i = 0; i < requests.size(); ++i) {
          // The spawned coroutines refer to `slots`, `left` and `all_done` in this frame. That
          // holds because this coroutine does not go past the wait below until the last of them
          // has counted itself off.
          net::co_spawn(
              executor,
              [](std::shared_ptr<LocalHttpClient> local, LocalRequest request,
                 std::optional<Result<LocalAnswer>>& slot, std::size_t& left,
                 net::steady_timer& all_done) -> net::awaitable<void> {
                slot = co_await local->Exchange(std::move(request));
                if (--left == 0) all_done.cancel();
              }(local, requests[i], slots[i], left, all_done),
              net::detached);
        }
        // Testing `left` first covers an empty list of requests and the case where all exchanges
        // end before the wait begins. as_tuple hands the cancellation back as a value; without it
        // the wake-up would arrive as an exception.
        while (left > 0)
          co_await all_done.async_wait(net::as_tuple(net::use_awaitable));
        std::vector<Result<LocalAnswer>> answers;
        // Answers are collected by slot, so they come back in the order of the requests, not in
        // the order they finished. Tests that look at answers[2] rely on this.
        for (auto& slot : slots) answers.push_back(std::move(*slot));
        co_return answers;
      }(harness.local(), requests),
      60s);
}

TEST(LocalHttpClient, MoreConnectionsHandedBackThanThePoolKeeps) {
  // Every exchange holds its own connection until all answer at about the
  // same moment; the pool then keeps the newest and closes the rest.
  HttpFixture local([](const HttpRequest&) {
    // The delay has to outlast the opening of all the connections. If an early answer came back
    // before the last request went out, its connection would be reused and fewer than kCount would
    // be accepted.
    return HttpReply{.body = "ok", .delay = 1500ms};
  });
  LocalHarness harness;
  // 76 more than the pool keeps for one origin, so at the end exactly 76 of the accepted
  // connections must have been closed.
  constexpr std::size_t kCount = LocalConnectionPool::kMaxIdlePerOrigin + 76;
  const std::vector<LocalRequest> requests(kCount, Request(local.port(), "/"));
  const auto answers = ExchangeAtOnce(harness, requests);
  ASSERT_EQ(answers.size(), kCount);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(local.connections_accepted(), kCount);
  EXPECT_EQ(IdleConnections(harness), LocalConnectionPool::kMaxIdlePerOrigin);
}

TEST(LocalHttpClient, ManyIdleConnectionsPastTheIdleLimitAreClosed) {
  HttpFixture local([](const HttpRequest&) {
    // Long enough for all 100 requests to be under way together, so that each takes a connection
    // of its own.
    return HttpReply{.body = "ok", .delay = 200ms};
  });
  LocalHarness harness(30s, /*idle_limit=*/300ms);
  // More than one block of the pool's deque, all swept at once.
  const std::vector<LocalRequest> requests(100, Request(local.port(), "/"));
  for (const auto& answer : ExchangeAtOnce(harness, requests))
    ASSERT_TRUE(answer) << answer.error().message();
  // Has to be read before the connections have been idle for the 300 ms limit; after that the pool
  // begins to close them.
  EXPECT_EQ(IdleConnections(harness), 100u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (IdleConnections(harness) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(IdleConnections(harness), 0u);
}

TEST(LocalHttpClient, AConnectionIsReusedOnlyInAKnownState) {
  // Each first request leaves its connection in a state where the next
  // request must not go out on it; the second shows where it went.
  HttpFixture local([](const HttpRequest& request) -> HttpReply {
    const std::string& t = request.target;
    // A complete second answer that nobody asked for. If the connection were used again, the next
    // request would receive "extra" as its own answer.
    if (t == "/extra-answer") {
      return {.body = "A",
              .after = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra",
              .after_delay = 50ms};
    }
    // A 204 has no body by definition, so the client is done after the header and these bytes
    // belong to nothing. On a reused connection they would be read as the start of the next
    // answer.
    if (t == "/204-with-body")
      return {.status = 204, .after = "late body", .after_delay = 50ms};
    // After a 101 the connection speaks some other protocol, so no further HTTP request may go out
    // on it.
    if (t == "/upgrade") return {.status = 101, .headers = {{"Upgrade", "x"}}};
    // 100 bytes more than the client passes on. The unread rest is still ahead in the stream.
    if (t == "/cut") return {.body = std::string(kLocalBodyLimit + 100, 'c')};
    return {.body = "fresh " + std::to_string(request.connection_id)};
  });
  LocalHarness harness;
  struct Case {
    std::string first;
    int want_status;
    bool writes_after = false;  // unasked-for bytes follow the answer
  };
  const Case cases[] = {
      {"/extra-answer", 200, true},
      {"/204-with-body", 204, true},
      {"/upgrade", 101},
      {"/cut", 200},
  };
  std::size_t afters = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto first = Exchange(harness, Request(local.port(), c.first));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status_code, c.want_status);
    // On loopback, bytes written are in the client's socket at once.
    if (c.writes_after) {
      // The count runs over the whole test, so the first such case waits for 1 and the second for
      // 2. Without the wait the next request could leave within the 50 ms before the stray bytes
      // are written, when the connection still looks idle.
      ASSERT_TRUE(local.WaitForAfters(++afters, 5s));
    }
    // The next request goes out on a new connection.
    const std::size_t connections = local.connections_accepted();
    const auto second = Exchange(harness, Request(local.port(), "/next"));
    ASSERT_TRUE(second) << second.error().message();
    // Connection ids count from 0, so the id of the next connection equals the number accepted so
    // far. After the first case 1 has been accepted, and /next must answer "fresh 1".
    EXPECT_EQ(second->body, "fresh " + std::to_string(connections));
    EXPECT_EQ(local.connections_accepted(), connections + 1);
  }
}

TEST(LocalHttpClient, AFieldValueLongerThan64KiBIsSentWhole) {
  // A sender may put anything in a field; the local server decides.
  HttpFixture local([](const HttpRequest&) { return HttpReply{.body = "ok"}; });
  LocalHarness harness;
  // Just over 64 KiB, which is 65,536 bytes. The test compares the value as the server received
  // it, so one that was cut short would fail even if the answer were 200.
  const std::string value(70'000, 'v');
  const auto answer = Exchange(
      harness, Request(local.port(), "/", "POST", "{}", {{"X-Long", value}}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status_code, 200);
  const auto received = local.WaitForRequest(0, 5s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->Header("X-Long"), value);
  EXPECT_EQ(received->body, "{}");
}

TEST(LocalHttpClient, AnAnswerThatNeverEndsIsReadOnlyAsFarAsTheLimit) {
  constexpr std::size_t kFloodBytes = 200u << 20;
  const std::string piece(64 * 1024, 'x');
  struct Case {
    std::string name;
    std::string start;  // then `piece` again and again
    std::string want;   // the body passed on, or the failure's text
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In each case the flood continues an element that has no end: a chunk's extension, a trailer's
  // value, a header's value. In the first no body byte has come yet, in the second the body is
  // already complete, and in the third there is no answer to pass on, so it fails.
  const Case cases[] = {
      {"chunk extension", chunked + "5;ext=", ""},
      {"trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", "hello"},
      {"header", "HTTP/1.1 200 OK\r\nX-Header: ",
       "malformed answer: header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture local([&](const HttpRequest&) {
      return HttpReply{
          .raw = c.start, .flood = piece, .flood_bytes = kFloodBytes};
    });
    LocalHarness harness;
    const auto answer = Exchange(harness, Request(local.port(), "/"));
    if (answer) {
      EXPECT_EQ(answer->status_code, 200);
      EXPECT_EQ(answer->body, c.want);
    } else {
      // Only the end is compared, because the message begins with the server's address and a port
      // that differs from run to run.
      EXPECT_TRUE(answer.error().message().ends_with(c.want))
          << answer.error().message();
    }
    // The client broke off in the middle of an answer, so the connection must not return to the
    // pool.
    EXPECT_EQ(IdleConnections(harness), 0u);
    // The client stopped reading long before the end: what went out is what
    // it read plus what the sockets' buffers hold.
    EXPECT_LT(local.flooded(), 32u << 20);
  }

  // Chunks of one byte, each with a long extension: every chunk is small,
  // their sum is not.
  std::string chunks;
  // Each chunk takes 1009 bytes on the wire (4 before the extension's value, 1000 in it, 5 after)
  // and carries a single body byte. At about 64 KiB of framing that comes to some 64 letters,
  // hence the bound of 100 below.
  for (int i = 0; i < 40; ++i)
    chunks += "1;e=" + std::string(1000, 'e') + "\r\nz\r\n";
  HttpFixture local([&](const HttpRequest&) {
    return HttpReply{
        .raw = chunked, .flood = chunks, .flood_bytes = kFloodBytes};
  });
  LocalHarness harness;
  const auto answer = Exchange(harness, Request(local.port(), "/"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_GT(answer->body.size(), 0u);
  EXPECT_LT(answer->body.size(), 100u);  // about 64 KiB of framing
  // The exact number of letters is left open, but whatever was passed on must consist of chunk
  // data alone, with no framing mixed in.
  EXPECT_EQ(answer->body, std::string(answer->body.size(), 'z'));
  EXPECT_LT(local.flooded(), 32u << 20);
}

TEST(LocalHttpClient, RequestsInFlightHoldNoMoreThanTheLimit) {
  HttpFixture local([](const HttpRequest&) {
    // Keeps the first two requests in flight while the third starts. Had they already been
    // answered, their bytes would have been given back and the third would fit.
    return HttpReply{.body = "ok", .delay = 500ms};
  });
  LocalHarness harness(30s, LocalHttpClient::kIdleLimit,
                        /*held_limit=*/std::size_t{1} << 20);
  // Two bodies make 800 KiB and fit under the 1 MiB limit; a third would make 1200 KiB. The
  // exchanges are spawned in order, so the last is the one refused.
  const std::string body(400 * 1024, 'b');
  const std::vector<LocalRequest> requests(
      3, Request(local.port(), "/", "POST", body));
  const auto answers = ExchangeAtOnce(harness, requests);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]);
  ASSERT_TRUE(answers[1]);
  ASSERT_FALSE(answers[2]);
  EXPECT_EQ(answers[2].error().message(),
            "too many events in flight: 1 MiB held");
  EXPECT_EQ(answers[2].error().code, Errc::kInFlightFull);
  // The refused request did not reach the server at all: the limit is applied before anything is
  // sent.
  EXPECT_EQ(local.requests().size(), 2u);
  // Given back when the exchanges end: the next one goes through.
  EXPECT_EQ(harness.Run([](std::shared_ptr<LocalHttpClient> l)
                            -> net::awaitable<std::size_t> {
    co_return l->held_bytes();
  }(harness.local())),
            0u);
  EXPECT_TRUE(Exchange(harness, Request(local.port(), "/", "POST", body)));
}

TEST(LocalHttpClient, TornDownWithExchangesInFlight) {
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.body = "late", .delay = 3s};
  });
  // Held by pointer so that it can be destroyed in the middle of the test, while the server is
  // still there with its answers pending.
  auto harness = std::make_unique<LocalHarness>();
  for (int i = 0; i < 20; ++i) {
    // Spawned straight on the harness's loop and detached, since harness.Run would wait for an
    // answer and the test needs them all unfinished.
    net::co_spawn(
        harness->io(),
        [](std::shared_ptr<LocalHttpClient> local,
           LocalRequest request) -> net::awaitable<void> {
          co_await local->Exchange(std::move(request));
        }(harness->local(), Request(local.port(), "/")),
        net::detached);
  }
  // The index counts from 0, so this waits for the twentieth request. The 3 s delay of the answers
  // leaves time to tear down before the first of them arrives.
  ASSERT_TRUE(local.WaitForRequest(19, 10s));
  // The loop stops with every exchange suspended; destroying it frees their
  // frames, sockets and the pool they share (checked by the sanitizer
  // builds).
  harness.reset();
  EXPECT_EQ(local.requests().size(), 20u);
}

}  // namespace
}  // namespace qv::local
