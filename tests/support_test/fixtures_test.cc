// Proves the loopback fixtures work against real clients: the test HTTP
// client for HTTP and the proxies, Asio's TLS stream for HTTPS, a Beast
// WebSocket client for the relay (ws and wss).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/proxy_fixtures.h"
#include "support/test_ca.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testing_support::ConnectProxyFixture;
using testing_support::FailureName;
using testing_support::FetchFailure;
using testing_support::FetchOptions;
using testing_support::FetchResult;
using testing_support::HttpClient;
using testing_support::HttpFields;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::ProxyRoute;
using testing_support::Socks5ProxyFixture;
using testing_support::TestCa;
using testing_support::TlsHello;
using testing_support::WsRelayFixture;

// ---------------------------------------------------------------- HTTP side

TEST(HttpFixture, KeepAliveWithLengthAndChunkedBodies) {
  HttpFixture http;
  // The same client object makes all three requests below, because reuse of one connection is what
  // the test counts at the end. A new client for each request would open three connections.
  HttpClient client("127.0.0.1", http.port());
  FetchResult get =
      client.Fetch({.target = "/a?x=1", .headers = {{"X-Test", "one"}}});
  ASSERT_TRUE(get.ok()) << get.error;
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");

  FetchResult post =
      client.Fetch({.method = "POST", .target = "/b", .body = "name=value"});
  ASSERT_TRUE(post.ok()) << post.error;

  // A chunked body, in several chunks.
  const std::string big(100000, 'c');
  // At 7000 bytes a chunk, 100000 bytes take 15 chunks: 14 full ones carrying 98000 bytes and a
  // last one of 2000. The body recorded by the fixture must come out joined again, without chunk
  // framing.
  FetchResult chunked = client.Fetch(
      {.method = "POST", .target = "/c", .body = big, .chunk_size = 7000});
  ASSERT_TRUE(chunked.ok()) << chunked.error;

  std::vector<HttpRequest> requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // The lookup uses another letter case than the "X-Test" that was sent, so this also holds the
  // fixture to case-insensitive header names.
  EXPECT_EQ(requests[0].Header("x-TEST"), "one");
  EXPECT_EQ(requests[0].CountHeader("Host"), 1u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "name=value");
  EXPECT_EQ(requests[2].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[2].body, big);
  EXPECT_EQ(http.connections_accepted(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  // The vector has one entry for each connection, holding its number of requests. The braces make
  // a one-element list with the value 3, where parentheses would make three zeros.
  EXPECT_EQ(http.requests_per_connection(), std::vector<std::size_t>{3});
  for (const HttpRequest& r : requests) EXPECT_EQ(r.connection_id, 0u);
}

TEST(HttpFixture, RepliesAsConfigured) {
  // The request target picks the behaviour, so one fixture serves every row of the table below. A
  // target that matches no branch, such as /head, gets the plain body with the default status,
  // which the table expects to be 200.
  HttpFixture http([](const HttpRequest& request) {
    HttpReply reply;
    reply.body = "hello hello hello hello";
    if (request.target == "/gzip") reply.gzip = true;
    if (request.target == "/delay") reply.delay = 300ms;
    // The first five bytes of the body are "hello", and then the answer stops. The client already
    // has the status and those bytes when its 400ms limit ends the fetch, so the table expects
    // kTimedOut together with status 200 and body "hello".
    if (request.target == "/stall") reply.stall_after_body_bytes = 5;
    if (request.target == "/raw") {
      reply.raw = "HTTP/1.1 418 Teapot\r\nContent-Length: 3\r\n\r\ntea";
    }
    if (request.target == "/nothing") reply.close_without_answer = true;
    // The body set above stays in the reply, so this row also checks that none of it reaches the
    // client with a 204.
    if (request.target == "/204") reply.status = 204;
    return reply;
  });
  struct Case {
    FetchOptions options;
    FetchFailure failure;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{.target = "/gzip", .accept_gzip = true},
       FetchFailure::kNone,
       200,
       "hello hello hello hello"},
      {{.target = "/delay"},
       FetchFailure::kNone,
       200,
       "hello hello hello hello"},
      {{.target = "/stall", .timeout = 400ms},
       FetchFailure::kTimedOut,
       200,
       "hello"},
      {{.target = "/raw"}, FetchFailure::kNone, 418, "tea"},
      {{.target = "/nothing"}, FetchFailure::kNoAnswer, 0, ""},
      {{.target = "/204"}, FetchFailure::kNone, 204, ""},
      {{.method = "HEAD", .target = "/head"}, FetchFailure::kNone, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.target);
    const auto start = std::chrono::steady_clock::now();
    FetchResult result = testing_support::Fetch(http.port(), c.options);
    EXPECT_EQ(result.failure, c.failure)
        << FailureName(result.failure) << ": " << result.error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    if (c.options.target == "/delay") {
      // The clock started before the connection was made, so the measured time covers the whole
      // fetch and can only exceed the configured delay. There is no upper limit here, which keeps
      // a slow machine from failing the test.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    if (c.options.accept_gzip) {
      EXPECT_EQ(result.Header("Content-Encoding"), "gzip");
    }
  }
  // Request 0 is the /gzip row, because that row comes first in the table and the fixture is
  // fresh. Putting another row ahead of it would make this line look at the wrong request.
  EXPECT_EQ(http.WaitForRequest(0, 1s)->Header("Accept-Encoding"), "gzip");
}

TEST(HttpFixture, SlowConnectionDoesNotBlockOthers) {
  HttpFixture http;
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(),
                static_cast<unsigned short>(http.port())});
  // The text stops in the middle of a header name, with no blank line to end the header, so the
  // server can't complete this request. The socket stays open until the test ends, which keeps the
  // half request pending while the second client is served.
  asio::write(idle, asio::buffer(std::string("GET /half HTTP/1.1\r\nHo")));
  const auto start = std::chrono::steady_clock::now();
  FetchResult result = testing_support::Fetch(http.port(), {.target = "/fast"});
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(http.connections_accepted(), 2u);
  // Both connections were accepted, but only /fast became a request, at index 0. The half request
  // must not appear as index 1. This wait is expected to run out, so it is kept short.
  EXPECT_FALSE(http.WaitForRequest(1, 50ms).has_value());
}

HttpFixture::Handler Answer(std::string body) {
  // The body is captured by value because the handler is called long after this function's
  // parameter is gone.
  return [body](const HttpRequest&) {
    HttpReply reply;
    reply.body = body;
    return reply;
  };
}

TEST(HttpFixture, ListensOnTheAddressAndPortAsked) {
  HttpFixture v6({.address = HttpFixture::Options::Address::kIpv6},
                 Answer("v6"));
  EXPECT_EQ(v6.host(), "::1");
  // IPv6 only: the same port on 127.0.0.1 is free for another server.
  EXPECT_EQ(testing_support::Fetch(v6.port(), {}).failure,
            FetchFailure::kConnectFailed);
  HttpFixture v4({.port = v6.port()}, Answer("v4"));
  EXPECT_EQ(v4.host(), "127.0.0.1");
  EXPECT_EQ(v4.port(), v6.port());

  struct Case {
    std::string host;
    std::string body;
  };
  const Case cases[] = {{"::1", "v6"}, {"127.0.0.1", "v4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Both cases use the same port number, so the host alone decides which fixture answers. The
    // differing bodies show which one did.
    FetchResult result = HttpClient(c.host, v4.port()).Fetch({});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.body, c.body);
  }
  // An IPv6 literal needs brackets in the Host header, since its own colons would otherwise run
  // into the port. With port 8080 the value would be "[::1]:8080".
  EXPECT_EQ(v6.WaitForRequest(0, 1s)->Header("Host"),
            "[::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(v6.connections_accepted(), 1u);
  EXPECT_EQ(v4.connections_accepted(), 1u);
}

TEST(HttpFixture, WritesInterimAnswersBeforeTheAnswer) {
  HttpFixture http([](const HttpRequest&) {
    HttpReply reply;
    // Each interim answer is a status with its own headers: a bare 100, then a 103 with a Link
    // field. The client must report them in this order and apart from the final status.
    reply.interim = {{100, {}}, {103, {{"Link", "</a.css>; rel=preload"}}}};
    reply.body = "final";
    return reply;
  });
  HttpClient client("127.0.0.1", http.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    FetchResult result = client.Fetch({});
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.interim.size(), 2u);
    EXPECT_EQ(result.interim[0].status, 100);
    EXPECT_TRUE(result.interim[0].headers.empty());
    EXPECT_EQ(result.interim[1].status, 103);
    EXPECT_EQ(result.interim[1].headers,
              (HttpFields{{"Link", "</a.css>; rel=preload"}}));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "final");
  }
  // The answers framed each other right: one connection carried both.
  EXPECT_EQ(http.requests_per_connection(), std::vector<std::size_t>{2});
}

TEST(HttpFixture, AnswersCloseDelimitedAsHttp10) {
  HttpFixture http([](const HttpRequest&) {
    HttpReply reply;
    reply.close_delimited = true;
    reply.headers = {{"Content-Type", "text/plain"}};
    // The distinct tail makes a cut-off body visible. With no length to check against, a body that
    // lost its end would otherwise still look like a plausible run of the same letter.
    reply.body = std::string(50000, 'z') + "end";
    return reply;
  });
  HttpClient client("127.0.0.1", http.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Without a length the body ends only where the connection does.
    FetchResult result = client.Fetch({});
    ASSERT_TRUE(result.ok()) << result.error;
    // The version is a two-digit number, major then minor, so 10 means HTTP/1.0 and 11 would mean
    // HTTP/1.1.
    EXPECT_EQ(result.version, 10);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.Header("Content-Length"), std::nullopt);
    EXPECT_EQ(result.Header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(result.body, std::string(50000, 'z') + "end");
    EXPECT_FALSE(client.connected());
  }
  // The second fetch had to open a new connection, so there are two entries of one request each.
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(http.requests_per_connection(), (std::vector<std::size_t>{1, 1}));
}

TEST(HttpFixture, AnswersChunkedWithTrailers) {
  HttpFixture http([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "one two three four";
    // The body has 18 characters, so chunks of 5 come out as 5, 5, 5 and 3, the four chunks the
    // GET case expects. Changing the body or this size changes that count.
    reply.chunk_size = 5;
    reply.trailers = {{"X-Checksum", "1234"}, {"X-Done", "yes"}};
    return reply;
  });
  struct Case {
    std::string method;
    std::string body;
    std::size_t chunks;
    HttpFields trailers;
  };
  const Case cases[] = {
      {"GET",
       "one two three four",
       4,
       {{"X-Checksum", "1234"}, {"X-Done", "yes"}}},
      {"HEAD", "", 0, {}},
  };
  // Both cases share one connection. HEAD must get the same header fields as GET, Trailer
  // included, but no chunks and no trailers, since an answer to HEAD ends with its header.
  HttpClient client("127.0.0.1", http.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FetchResult result = client.Fetch({.method = c.method});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(result.Header("Trailer"), "X-Checksum, X-Done");
    EXPECT_EQ(result.Header("Content-Length"), std::nullopt);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.chunks, c.chunks);
    EXPECT_EQ(result.trailers, c.trailers);
  }
  EXPECT_EQ(http.requests_per_connection(), std::vector<std::size_t>{2});
}

// Whether the peer closes `socket`, which runs on `io`, within `timeout`
// (reading and discarding anything it sends first).
bool PeerClosesWithin(asio::io_context& io, tcp::socket& socket,
                      std::chrono::milliseconds timeout) {
  // The handler refers to these locals by reference, so no read may still be pending when the
  // function returns. That is why the timeout path below closes the socket and runs the aborted
  // read's handler.
  std::array<char, 256> sink;
  std::optional<error_code> end;
  // A std::function is used because the handler passes itself to the next read, which a plain
  // lambda can't name. Each successful read starts another one, and the first error ends the chain
  // and is kept in `end`.
  std::function<void(error_code, std::size_t)> read = [&](error_code ec,
                                                          std::size_t) {
    if (ec) {
      end = ec;
      return;
    }
    socket.async_read_some(asio::buffer(sink), read);
  };
  socket.async_read_some(asio::buffer(sink), read);
  // An io_context that has run out of work stays stopped until it is restarted, and run_for would
  // then return at once without waiting.
  io.restart();
  io.run_for(timeout);
  if (!end) {
    socket.close();  // Ends the read; run it out so nothing stays queued.
    io.restart();
    io.run_for(1s);
  }
  // Only an orderly end of stream counts. A reset gives false, and so does a timeout, where
  // closing the socket here leaves an aborted-operation error in `end` instead of eof.
  return end == asio::error::eof;
}

TEST(HttpFixture, ClosesIdleConnectionsWhenAsked) {
  HttpFixture closing({.idle_timeout = 200ms});
  HttpFixture patient;
  struct Case {
    const char* name;
    HttpFixture* fixture;
    bool closes;
  };
  const Case cases[] = {{"idle timeout", &closing, true},
                        {"no idle timeout", &patient, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client("127.0.0.1", c.fixture->port());
    ASSERT_TRUE(client.Fetch({.target = "/one"}).ok());
    const auto answered = std::chrono::steady_clock::now();
    // The closing fixture gets 2000ms, ten times its 200ms limit, and returns as soon as the close
    // is seen. The patient one has to sit out its full wait, so it gets 400ms, still twice the
    // limit the other fixture uses.
    EXPECT_EQ(client.WaitForServerClose(c.closes ? 2000ms : 400ms), c.closes);
    if (c.closes) {
      // The lower limit is 150ms and not 200ms because `answered` is taken after the client has
      // read the answer, while the server may have begun counting a little earlier.
      EXPECT_GE(std::chrono::steady_clock::now() - answered, 150ms);
      EXPECT_EQ(c.fixture->idle_closes(), 1u);
    }
    ASSERT_TRUE(client.Fetch({.target = "/two"}).ok());
    EXPECT_EQ(client.connections_opened(), c.closes ? 2u : 1u);
    // Each request went out once, on the connection open at the time.
    const std::vector<std::size_t> per_connection =
        c.closes ? std::vector<std::size_t>{1, 1} : std::vector<std::size_t>{2};
    EXPECT_EQ(c.fixture->requests_per_connection(), per_connection);
  }
  EXPECT_EQ(patient.idle_closes(), 0u);

  // A connection that never carries a request is idle from the start.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::address_v4::loopback(),
                  static_cast<unsigned short>(closing.port())});
  EXPECT_TRUE(PeerClosesWithin(io, silent, 2s));
  // The first two entries are the connections the loop opened, one request each. The silent socket
  // adds a third with no request, so connections are listed even when they never carry one.
  EXPECT_EQ(closing.requests_per_connection(),
            (std::vector<std::size_t>{1, 1, 0}));
}

// --------------------------------------------------------------- HTTPS side

using Tls = HttpFixture::Options::Tls;
using TlsVersion = HttpFixture::Options::TlsVersion;
using Response = beast::http::response<beast::http::string_body>;

struct SessionFree {
  // Gives back one reference, which matches the one SSL_get1_session takes in TlsProbe::Session().
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// What a TlsProbe offers and checks.
struct ProbeOptions {
  std::string ca_file;                    // The only CA trusted.
  std::string verify_name = "localhost";  // A name or an IP literal.
  // Without a value no server name is sent, and the fixture should then record none. This is
  // separate from verify_name, which only affects the client's check of the certificate.
  std::optional<std::string> sni = "localhost";
  std::vector<std::string> alpn;
  int min_version = TLS1_2_VERSION;
  int max_version = 0;  // The highest.
  // Not owned. The caller keeps the session alive while the probe is constructed; SSL_set_session
  // then takes a reference of its own. Null asks for a full handshake.
  SSL_SESSION* resume = nullptr;
};

// One HTTPS connection on Asio's TLS stream, driven step by step from the
// test thread; every step runs its own io_context for a bounded time.
class TlsProbe {
 public:
  // The order in the body matters: the CA and the version limits go into the context first, then
  // the stream is built from it, and name, ALPN and session are set on that one connection before
  // Connect() starts the handshake.
  explicit TlsProbe(const ProbeOptions& options)
      : context_(asio::ssl::context::tls_client) {
    context_.load_verify_file(options.ca_file);
    SSL_CTX* const ctx = context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, options.min_version);
    SSL_CTX_set_max_proto_version(ctx, options.max_version);
    // TLS 1.1 signs with SHA-1, which only level 0 allows.
    if (options.min_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(ctx, 0);
    }
    // Made after the context's settings, which a new SSL copies.
    stream_.emplace(io_, context_);
    // OpenSSL clients don't verify by default, so without this mode a certificate from an unknown
    // CA would be accepted. The callback adds the name check, which accepts an IP literal as well
    // as a DNS name.
    stream_->set_verify_mode(asio::ssl::verify_peer);
    stream_->set_verify_callback(
        asio::ssl::host_name_verification(options.verify_name));
    SSL* const ssl = stream_->native_handle();
    if (options.sni) SSL_set_tlsext_host_name(ssl, options.sni->c_str());
    std::string protocols;  // Each name after its length in one byte.
    // For {"h2", "http/1.1"} this yields 12 bytes: 2, "h2", 8, "http/1.1". A name must be 1 to 255
    // bytes long to fit its length byte. An empty list skips the call below, so the extension
    // isn't sent at all.
    for (const std::string& name : options.alpn) {
      protocols += static_cast<char>(name.size()) + name;
    }
    if (!protocols.empty()) {
      SSL_set_alpn_protos(
          ssl, reinterpret_cast<const unsigned char*>(protocols.data()),
          static_cast<unsigned>(protocols.size()));
    }
    if (options.resume) SSL_set_session(ssl, options.resume);
  }

  error_code Connect(const std::string& host, int port) {
    // The host must be an IP literal, since make_address throws on a name instead of resolving it.
    // The name for SNI and for the certificate check comes from ProbeOptions. TCP connect and TLS
    // handshake each get Run's default 2s, and the first error is returned.
    const tcp::endpoint server(asio::ip::make_address(host),
                               static_cast<unsigned short>(port));
    const error_code ec =
        Run([&](auto h) { stream_->next_layer().async_connect(server, h); });
    if (ec) return ec;
    return Run([&](auto h) {
      stream_->async_handshake(asio::ssl::stream_base::client, h);
    });
  }

  // Sends GET `target` and reads the answer; a close-delimited one up to the
  // end of the stream, which must be a close_notify.
  error_code Get(const std::string& target, Response& response) {
    beast::http::request<beast::http::empty_body> request(
        beast::http::verb::get, target, 11);
    request.set(beast::http::field::host, "localhost");
    const error_code ec =
        Run([&](auto h) { beast::http::async_write(*stream_, request, h); });
    if (ec) return ec;
    // The buffer is a member because a read may take in more bytes than this answer needs, and
    // those have to be there for a following Get().
    return Run([&](auto h) {
      beast::http::async_read(*stream_, buffer_, response, h);
    });
  }

  // Reads on until the server ends the connection (eof after its
  // close_notify) or `timeout` passes.
  error_code WaitForEnd(std::chrono::milliseconds timeout) {
    // This is one read, so eof also means that no further application data arrived in it. Asio
    // reports eof only after a close_notify; a connection cut without one gives stream_truncated,
    // which a test comparing with eof would reject.
    std::array<char, 256> sink;
    return Run([&](auto h) { stream_->async_read_some(asio::buffer(sink), h); },
               timeout);
  }

  // Sends close_notify. OpenSSL makes the session of a connection freed
  // without one unresumable.
  void Shutdown() {
    // The operation also waits for the server's close_notify, for 2s at most. Its result is
    // dropped, since callers only need their own side to have been sent.
    Run([&](auto h) { stream_->async_shutdown(h); });
  }

  // The session to resume, tickets included once an answer was read.
  SessionPtr Session() {
    return SessionPtr(SSL_get1_session(stream_->native_handle()));
  }
  bool resumed() { return SSL_session_reused(stream_->native_handle()) == 1; }
  // The protocol the server chose (ALPN); empty when none.
  std::string alpn() {
    const unsigned char* name = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &name, &size);
    // OpenSSL hands out a pointer into its own memory without a terminating zero, so the name is
    // copied by length. A size of 0 means nothing was agreed.
    return size ? std::string(reinterpret_cast<const char*>(name), size) : "";
  }

 private:
  // Starts an operation and runs it to completion, cutting the connection
  // when it overruns (so its handler can never fire later).
  template <class Start>
  error_code Run(Start start, std::chrono::milliseconds timeout = 2s) {
    std::optional<error_code> result;
    // The handler takes any further arguments because the operations differ: a handshake reports
    // only an error, while reads and writes add a byte count.
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // run_one_until returns 0 when the deadline passes or no work is left, and either ends the
    // loop. Otherwise it runs one handler at a time, since an operation on a TLS stream can take
    // several steps before its own handler sets `result`.
    while (!result && io_.run_one_until(deadline)) {
    }
    if (!result) {
      error_code ignored;
      stream_->next_layer().close(ignored);
      io_.restart();
      // The pending handler writes to the local `result` and may use buffers from the caller's
      // frame. Closing the socket makes it complete with an error, and this loop lets that happen
      // before the frame goes. The caller still gets timed_out, not the abort error.
      while (!result && io_.run_one_for(1s)) {
      }
      return asio::error::timed_out;
    }
    return *result;
  }

  // The stream uses both the io_context and the TLS context, so it is declared last and destroyed
  // first. It is optional because it can only be built once the constructor has finished setting
  // up the context.
  asio::io_context io_;
  asio::ssl::context context_;
  beast::flat_buffer buffer_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
};

TEST(HttpFixture, RecordsEachTlsHandshake) {
  const TestCa ca;
  HttpFixture https({.tls = Tls{ca.server_cert_pem(), ca.server_key_pem()}});
  struct Case {
    const char* name;
    std::optional<std::string> sni;
    std::vector<std::string> alpn;
    int max_version;
    bool resume;  // With the session of the case before.
    std::string version;
    std::string alpn_chosen;
  };
  // The order of the rows matters: each resuming row uses the session of the row just before it,
  // which must have the same TLS version. The fixture picks http/1.1 even when h2 is offered
  // first, and with h2 alone it picks nothing but still completes the handshake.
  const Case cases[] = {
      {"full",
       "localhost",
       {"h2", "http/1.1"},
       0,
       false,
       "TLSv1.3",
       "http/1.1"},
      {"resumed", "localhost", {"http/1.1"}, 0, true, "TLSv1.3", "http/1.1"},
      {"no name, no http/1.1", std::nullopt, {"h2"}, 0, false, "TLSv1.3", ""},
      {"TLS 1.2", "localhost", {}, TLS1_2_VERSION, false, "TLSv1.2", ""},
      {"TLS 1.2 resumed", "localhost", {}, TLS1_2_VERSION, true, "TLSv1.2", ""},
  };
  SessionPtr last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsProbe probe({.ca_file = ca.ca_file(),
                    .sni = c.sni,
                    .alpn = c.alpn,
                    .max_version = c.max_version,
                    .resume = c.resume ? last.get() : nullptr});
    const error_code ec = probe.Connect(https.host(), https.port());
    ASSERT_FALSE(ec) << ec.message();
    Response response;
    ASSERT_FALSE(probe.Get("/", response));
    EXPECT_EQ(response.body(), "ok");
    EXPECT_EQ(probe.resumed(), c.resume);
    EXPECT_EQ(probe.alpn(), c.alpn_chosen);
    // Taken after the answer was read, because TLS 1.3 tickets arrive after the handshake and are
    // processed during reads. The assignment frees the previous session, which this probe no
    // longer needs from `last`, and the new one outlives the probe.
    last = probe.Session();
    probe.Shutdown();
  }
  ASSERT_TRUE(https.WaitForTlsHandshakes(std::size(cases), 2s));
  const std::vector<TlsHello> hellos = https.tls_hellos();
  ASSERT_EQ(hellos.size(), std::size(cases));
  for (std::size_t i = 0; i < hellos.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hellos[i].connection_id, i);
    EXPECT_EQ(hellos[i].sni, cases[i].sni);
    EXPECT_EQ(hellos[i].alpn_offered, cases[i].alpn);
    EXPECT_EQ(hellos[i].resumed, cases[i].resume);
    EXPECT_EQ(hellos[i].version, cases[i].version);
  }
  EXPECT_EQ(https.tls_handshakes(), 5u);
  // The two resumptions are the rows "resumed" and "TLS 1.2 resumed". These fixed totals have to
  // change along with the table.
  EXPECT_EQ(https.tls_resumed(), 2u);
  EXPECT_EQ(https.tls_failures(), 0u);
  EXPECT_EQ(https.requests_per_connection(),
            (std::vector<std::size_t>{1, 1, 1, 1, 1}));
}

TEST(HttpFixture, TlsHandshakeNeedsTrustNameAndVersion) {
  const TestCa ca;
  const TestCa stranger;
  // Written out as a file because the probe loads its trusted CA by path. The stranger signs
  // nothing used here, so a client that trusts only this file has no chain to the server's
  // certificate.
  const std::string stranger_file =
      ca.WriteFile("stranger.pem", stranger.ca_pem());
  const TestCa::Leaf second_host = ca.IssueServerCert({}, {"127.0.0.2"});
  const TestCa::Leaf other_name = ca.IssueServerCert({"example.test"}, {});
  const Tls usual{ca.server_cert_pem(), ca.server_key_pem()};
  // The two versions are the lowest and highest the server accepts, so it speaks TLS 1.1 and
  // nothing else.
  const Tls only_1_1{ca.server_cert_pem(), ca.server_key_pem(),
                     TlsVersion::kTls1_1, TlsVersion::kTls1_1};
  using Address = HttpFixture::Options::Address;
  struct Case {
    const char* name;
    HttpFixture::Options fixture;
    ProbeOptions probe;
    std::string version;  // Agreed; empty: the handshake fails.
  };
  // Each failing row breaks one condition. The wrong-name row still trusts the right CA, the
  // untrusted row still has a matching name, and the last row differs from the one before it only
  // in the client's lowest version.
  const Case cases[] = {
      {"certificate for 127.0.0.2, served there",
       {.address = Address::kIpv4Second,
        .tls = Tls{second_host.cert_pem, second_host.key_pem}},
       {.ca_file = ca.ca_file(), .verify_name = "127.0.0.2", .sni = {}},
       "TLSv1.3"},
      {"certificate for another name",
       {.tls = Tls{other_name.cert_pem, other_name.key_pem}},
       {.ca_file = ca.ca_file()},
       ""},
      {"untrusted CA", {.tls = usual}, {.ca_file = stranger_file}, ""},
      {"TLS 1.1 server, client allows 1.1",
       {.tls = only_1_1},
       {.ca_file = ca.ca_file(), .min_version = TLS1_1_VERSION},
       "TLSv1.1"},
      {"TLS 1.1 server, client wants 1.2",
       {.tls = only_1_1},
       {.ca_file = ca.ca_file()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture https(c.fixture);
    TlsProbe probe(c.probe);
    const error_code ec = probe.Connect(https.host(), https.port());
    // Compares two truth values: the handshake must succeed exactly when the row names a version.
    EXPECT_EQ(!ec, !c.version.empty()) << ec.message();
    ASSERT_TRUE(https.WaitForTlsHandshakes(1, 2s));
    // A handshake that the client gives up, as over a bad certificate, counts as a failure on the
    // server too. The wait above also returns for failed handshakes, so this count is final by
    // now.
    EXPECT_EQ(https.tls_failures(), c.version.empty() ? 1u : 0u);
    if (ec) continue;
    Response response;
    ASSERT_FALSE(probe.Get("/", response));
    EXPECT_EQ(response.body(), "ok");
    EXPECT_EQ(https.tls_hellos().at(0).version, c.version);
  }
}

TEST(HttpFixture, FramesAndClosesAlikeOverTls) {
  const TestCa ca;
  HttpFixture https({.idle_timeout = 300ms,
                     .tls = Tls{ca.server_cert_pem(), ca.server_key_pem()}},
                    [](const HttpRequest& request) {
                      HttpReply reply;
                      reply.body = "one two three";
                      // The body has 13 characters, so chunks of 4 come out as 4, 4, 4 and 1. A
                      // size of 0 turns chunking off, which leaves /close framed by the end of the
                      // connection alone.
                      reply.chunk_size = request.target == "/chunked" ? 4 : 0;
                      reply.close_delimited = request.target == "/close";
                      return reply;
                    });
  struct Case {
    std::string target;
    bool chunked;
    bool idles;  // Kept alive, then closed for idling.
  };
  const Case cases[] = {{"/chunked", true, true}, {"/close", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TlsProbe probe({.ca_file = ca.ca_file()});
    ASSERT_FALSE(probe.Connect(https.host(), https.port()));
    Response response;
    const error_code ec = probe.Get(c.target, response);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.body(), "one two three");
    EXPECT_EQ(response.chunked(), c.chunked);
    // A close-delimited answer was complete only because the connection had ended, so there is
    // nothing left to wait for.
    if (!c.idles) continue;
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.WaitForEnd(2s), asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 200ms);
  }
  // Only the /chunked connection ended by idling. The one closed to end its answer must not be
  // counted.
  EXPECT_EQ(https.idle_closes(), 1u);
}

TEST(ProxyFixtures, TunnelThroughConnectAndSocks5) {
  HttpFixture http;
  ConnectProxyFixture open_connect;
  ConnectProxyFixture locked_connect("user:pa ss");
  Socks5ProxyFixture open_socks;
  Socks5ProxyFixture locked_socks("user:pass");
  // The proxies should see the name as the client gave it, not a resolved address. That makes this
  // string the expected target wherever a case asks for localhost.
  const std::string http_target = "localhost:" + std::to_string(http.port());

  using Kind = ProxyRoute::Kind;
  struct Case {
    const char* name;
    Kind kind;
    int proxy_port;
    const char* credentials;
    std::string host;  // Asked of the proxy: a name, IPv4 or IPv6.
    FetchFailure failure;
  };
  const Case cases[] = {
      {"connect", Kind::kConnect, open_connect.port(), nullptr, "localhost",
       FetchFailure::kNone},
      {"connect auth", Kind::kConnect, locked_connect.port(), "user:pa ss",
       "localhost", FetchFailure::kNone},
      {"connect bad auth", Kind::kConnect, locked_connect.port(), "user:wrong",
       "localhost", FetchFailure::kProxyRefused},
      {"socks5 domain", Kind::kSocks5, open_socks.port(), nullptr, "localhost",
       FetchFailure::kNone},
      {"socks5 ipv4", Kind::kSocks5, open_socks.port(), nullptr, "127.0.0.1",
       FetchFailure::kNone},
      // Nothing listens on ::1, but the address must arrive intact.
      {"socks5 ipv6", Kind::kSocks5, open_socks.port(), nullptr, "::1",
       FetchFailure::kProxyRefused},
      {"socks5 auth", Kind::kSocks5, locked_socks.port(), "user:pass",
       "localhost", FetchFailure::kNone},
      {"socks5 bad auth", Kind::kSocks5, locked_socks.port(), "user:nope",
       "localhost", FetchFailure::kProxyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRoute proxy{c.kind, c.proxy_port};
    if (c.credentials) proxy.credentials = c.credentials;
    FetchResult result =
        HttpClient(c.host, http.port(), proxy).Fetch({.target = "/via"});
    EXPECT_EQ(result.failure, c.failure)
        << FailureName(result.failure) << ": " << result.error;
    if (result.ok()) {
      EXPECT_EQ(result.body, "ok");
    }
  }
  EXPECT_EQ(open_connect.targets(), std::vector<std::string>{http_target});
  EXPECT_EQ(open_connect.tunnels_opened(), 1u);
  EXPECT_TRUE(open_connect.proxy_authorization_headers().empty());
  EXPECT_EQ(locked_connect.tunnels_opened(), 1u);
  // The refused attempt is counted here though it opened no tunnel, since a CONNECT request
  // carries its target and its credentials together and both are recorded before the refusal.
  EXPECT_EQ(locked_connect.targets().size(), 2u);
  EXPECT_EQ(locked_connect.proxy_authorization_headers(),
            (std::vector<std::string>{"Basic dXNlcjpwYSBzcw==",
                                      "Basic dXNlcjp3cm9uZw=="}));
  EXPECT_EQ(open_socks.targets(),
            (std::vector<std::string>{
                http_target, "127.0.0.1:" + std::to_string(http.port()),
                "[::1]:" + std::to_string(http.port())}));
  // The name and the IPv4 address got tunnels. The attempt at ::1 is in the target list above but
  // failed to connect, so it adds no tunnel.
  EXPECT_EQ(open_socks.tunnels_opened(), 2u);
  // One target, although two clients tried. SOCKS5 settles authentication before the client may
  // name a target, so the one with the bad password never got that far, unlike with CONNECT.
  EXPECT_EQ(locked_socks.targets(), std::vector<std::string>{http_target});
  EXPECT_EQ(locked_socks.tunnels_opened(), 1u);
  // Five rows of the table expect kNone: two through CONNECT and three through SOCKS5. A refused
  // row must not reach the HTTP server at all.
  EXPECT_EQ(http.requests().size(), 5u);
}

// ----------------------------------------------------------- WebSocket side

// A Beast WebSocket client driven step by step from the test thread; every
// step runs the client's own io_context for a bounded time.
template <class Stream>
class WsClient {
 public:
  // Any stream other than a bare TCP socket is treated as TLS, so a new stream type would need its
  // own case here.
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  explicit WsClient(const TestCa* trusted = nullptr)
      : tls_(asio::ssl::context::tls_client), ws_(MakeStream()) {
    // Loading the CA after the stream was built still works, because OpenSSL looks in the
    // context's certificate store during the handshake. Settings that a new SSL copies, such as
    // the version limits TlsProbe sets, would come too late at this point.
    if (trusted) tls_.load_verify_file(trusted->ca_file());
  }

  error_code Connect(
      int port, const std::string& target,
      beast::http::response<beast::http::string_body>* response = nullptr,
      std::chrono::milliseconds timeout = 2s) {
    error_code ec;
    // This connect blocks and isn't covered by `timeout`. The TLS handshake has Run's default 2s,
    // and `timeout` limits only the WebSocket upgrade, so a relay that accepts TCP but never
    // answers is caught there.
    beast::get_lowest_layer(ws_).connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
        ec);
    if (ec) return ec;
    if constexpr (kTls) {
      ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws_.next_layer().set_verify_callback(
          asio::ssl::host_name_verification("localhost"));
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
      ec = Run([&](auto handler) {
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                         handler);
      });
      if (ec) return ec;
    }
    // Has to be set before the handshake, since it edits the upgrade request as that is built. The
    // conversation test looks for this header in what the relay recorded.
    ws_.set_option(
        websocket::stream_base::decorator([](websocket::request_type& request) {
          request.set("X-Fixture", "yes");
        }));
    // Stands in when the caller doesn't want the HTTP answer. It must live until the handshake's
    // handler has run, which Run() sees to even on a timeout.
    beast::http::response<beast::http::string_body> ignored;
    return Run(
        [&](auto handler) {
          ws_.async_handshake(response ? *response : ignored, "localhost",
                              target, handler);
        },
        timeout);
  }

  // No value means any failure: a close, a cut connection or a timeout, told apart through
  // last_error(), which a successful read clears. A timeout also closes the socket, so a client
  // can't go on after a read that ran out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 2s) {
    beast::flat_buffer buffer;
    last_error_ =
        Run([&](auto handler) { ws_.async_read(buffer, handler); }, timeout);
    if (last_error_) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  error_code Write(const std::string& text) {
    return Run([&](auto h) { ws_.async_write(asio::buffer(text), h); });
  }
  error_code Close(websocket::close_code code) {
    // Beast sends the close frame and then waits for the peer's, so success means the closing
    // handshake was completed.
    return Run([&](auto h) { ws_.async_close(code, h); });
  }

  websocket::stream<Stream>& ws() { return ws_; }
  error_code last_error() const { return last_error_; }

 private:
  Stream MakeStream() {
    // The choice is made at compile time because a plain socket can't be constructed from a TLS
    // context; with an ordinary if, both branches would have to compile.
    if constexpr (kTls) {
      return Stream(io_, tls_);
    } else {
      return Stream(io_);
    }
  }

  // Starts an operation and runs it to completion, cutting the connection
  // when it overruns (so its handler can never fire later).
  template <class Start>
  error_code Run(Start start, std::chrono::milliseconds timeout = 2s) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result && io_.run_one_until(deadline)) {
    }
    if (!result) {
      error_code ignored;
      // Closes the TCP socket directly, under TLS too. An orderly TLS or WebSocket shutdown would
      // itself have to wait for the peer that just failed to respond.
      beast::get_lowest_layer(ws_).close(ignored);
      io_.restart();
      while (!result && io_.run_one_for(1s)) {
      }
      return asio::error::timed_out;
    }
    return *result;
  }

  // Members are built in this order, and MakeStream() uses the first two to build ws_, so ws_ must
  // come after both. Destruction runs the other way and removes the stream first.
  asio::io_context io_;
  asio::ssl::context tls_;
  websocket::stream<Stream> ws_;
  error_code last_error_;
};

using PlainClient = WsClient<tcp::socket>;
using TlsClient = WsClient<asio::ssl::stream<tcp::socket>>;

TEST(WsRelayFixture, ConversationWithOneClient) {
  WsRelayFixture relay;
  EXPECT_EQ(relay.url(),
            "ws://127.0.0.1:" + std::to_string(relay.port()) + "/tunnel");
  PlainClient client;
  ASSERT_FALSE(client.Connect(relay.port(), "/tunnel?api_key=k"));
  // The greeting has to be read first, or the later read that expects "down" would get it instead.
  EXPECT_EQ(client.Read(), WsRelayFixture::Options().greeting);
  auto session = relay.WaitForSession(0, 2s);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->target(), "/tunnel?api_key=k");
  auto headers = session->upgrade_headers();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.front().first, "Host");
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("X-Fixture", "yes")),
            headers.end());

  ASSERT_FALSE(client.Write("one"));
  ASSERT_FALSE(client.Write("two"));
  EXPECT_EQ(session->NextMessage(2s), "one");
  EXPECT_EQ(session->NextMessage(2s), "two");
  EXPECT_EQ(session->NextMessage(50ms), std::nullopt);

  session->SendText("down");
  // The length is given because the text starts with a zero byte; built from the literal alone,
  // the string would be empty.
  session->SendBinary(std::string("\0\1", 2));
  EXPECT_EQ(client.Read(), "down");
  // got_text() describes the message read last, so it has to be checked right after its own Read()
  // and before the next one.
  EXPECT_TRUE(client.ws().got_text());
  EXPECT_EQ(client.Read(), std::string("\0\1", 2));
  EXPECT_TRUE(client.ws().got_binary());

  // Beast answers pings while reading.
  session->Ping("are you there");
  // A ping never makes Read() return by itself. This message gives the read something to finish
  // with, and the pong goes out while the client is reading.
  session->SendText("after ping");
  EXPECT_EQ(client.Read(), "after ping");
  EXPECT_EQ(session->NextPong(2s), "are you there");

  ASSERT_FALSE(client.Close(websocket::close_code::going_away));
  // The code going_away is 1001 on the wire.
  EXPECT_EQ(session->WaitForCloseFrame(2s), std::optional<std::uint16_t>(1001));
  EXPECT_TRUE(session->WaitForDisconnect(2s));
  EXPECT_EQ(relay.tcp_accepts(), 1u);
  EXPECT_EQ(relay.WaitForSession(1, 50ms), nullptr);
}

TEST(WsRelayFixture, ServerSideEndings) {
  using Code = std::optional<std::uint16_t>;
  struct Case {
    const char* name;
    std::function<void(testing_support::WsSession&)> end;
    bool client_reads_close;
    std::uint16_t code_read;    // What the client's reason() holds.
    // Two levels of optional: an empty outer one means no close frame came back, as after a drop,
    // while an empty inner one would be a frame without a code.
    std::optional<Code> reply;  // The close frame the client answered with.
  };
  const Case cases[] = {
      {"close with code", [](auto& s) { s.SendClose(4001); }, true, 4001,
       Code(4001)},
      // Beast answers an empty close frame with 1000.
      {"empty close", [](auto& s) { s.SendClose(std::nullopt); }, true, 0,
       Code(1000)},
      {"drop", [](auto& s) { s.Drop(); }, false, 0, std::nullopt},
  };
  WsRelayFixture::Options options;
  // With a greeting, the single Read() in the loop would return that text and not the ending under
  // test.
  options.greeting = std::nullopt;
  WsRelayFixture relay(options);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PlainClient client;
    ASSERT_FALSE(client.Connect(relay.port(), "/tunnel"));
    // All cases share one relay and each connects once, so the session's index equals the case's.
    auto session = relay.WaitForSession(i, 2s);
    ASSERT_NE(session, nullptr);
    c.end(*session);
    EXPECT_EQ(client.Read(), std::nullopt);
    // After a close frame Beast reports error::closed. A dropped connection gives some other
    // error, and the message is printed if the two are mixed up.
    EXPECT_EQ(client.last_error() == websocket::error::closed,
              c.client_reads_close)
        << client.last_error().message();
    EXPECT_EQ(client.ws().reason().code, c.code_read);
    // The client's answer was sent while its Read() handled the close frame, so that read has to
    // come first. For a drop the wait must run out empty, hence the short 50ms.
    EXPECT_EQ(session->WaitForCloseFrame(c.reply ? 2000ms : 50ms), c.reply);
    EXPECT_TRUE(session->WaitForDisconnect(2s));
  }
}

TEST(WsRelayFixture, HandshakeModes) {
  {
    SCOPED_TRACE("reject 403");
    WsRelayFixture relay(
        {.handshake = WsRelayFixture::Options::Handshake::kReject403});
    PlainClient client;
    beast::http::response<beast::http::string_body> response;
    // Beast gives this error when the answer isn't an upgrade, but still fills in the response, so
    // the status can be checked after it.
    EXPECT_EQ(client.Connect(relay.port(), "/tunnel", &response),
              websocket::error::upgrade_declined);
    EXPECT_EQ(response.result_int(), 403);
    EXPECT_EQ(relay.WaitForSession(0, 50ms), nullptr);
  }
  {
    SCOPED_TRACE("never answer");
    WsRelayFixture relay(
        {.handshake = WsRelayFixture::Options::Handshake::kNeverAnswer});
    PlainClient client;
    auto start = std::chrono::steady_clock::now();
    // TCP is accepted, which the accept count below confirms, and only the upgrade hangs. The
    // 300ms therefore run out in the WebSocket handshake.
    EXPECT_EQ(client.Connect(relay.port(), "/tunnel", nullptr, 300ms),
              asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(relay.tcp_accepts(), 1u);
    EXPECT_EQ(relay.WaitForSession(0, 50ms), nullptr);
  }
  {
    SCOPED_TRACE("binary greeting");
    WsRelayFixture relay({.greeting = "hi", .binary_greeting = true});
    PlainClient client;
    ASSERT_FALSE(client.Connect(relay.port(), "/tunnel"));
    EXPECT_EQ(client.Read(), "hi");
    EXPECT_TRUE(client.ws().got_binary());
  }
  {
    SCOPED_TRACE("no greeting");
    WsRelayFixture relay({.greeting = std::nullopt});
    PlainClient client;
    ASSERT_FALSE(client.Connect(relay.port(), "/tunnel"));
    EXPECT_NE(relay.WaitForSession(0, 2s), nullptr);
    // The session was found first, so the upgrade is known to be complete on both sides. The
    // timed_out error below then shows silence, not a connection the relay closed.
    EXPECT_EQ(client.Read(200ms), std::nullopt);
    EXPECT_EQ(client.last_error(), asio::error::timed_out);
  }
}

TEST(WsRelayFixture, TlsWithTrustedAndUntrustedCa) {
  TestCa trusted;
  TestCa untrusted;
  // If both CAs used one path, the client meant to distrust the relay could load the relay's own
  // CA and connect.
  EXPECT_NE(trusted.ca_file(), untrusted.ca_file());
  WsRelayFixture relay({.tls = &trusted});
  EXPECT_EQ(relay.url(),
            "wss://localhost:" + std::to_string(relay.port()) + "/tunnel");

  TlsClient good(&trusted);
  ASSERT_FALSE(good.Connect(relay.port(), "/tunnel"));
  EXPECT_EQ(good.Read(), WsRelayFixture::Options().greeting);
  auto session = relay.WaitForSession(0, 2s);
  ASSERT_NE(session, nullptr);
  ASSERT_FALSE(good.Write("over tls"));
  EXPECT_EQ(session->NextMessage(2s), "over tls");

  TlsClient bad(&untrusted);
  error_code ec = bad.Connect(relay.port(), "/tunnel");
  // An error from the SSL category shows that the handshake itself failed, and not the TCP connect
  // or a timeout.
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  // The rejected client still counts as a TCP accept, but it never sent an upgrade request, so it
  // must not become session 1.
  EXPECT_EQ(relay.tcp_accepts(), 2u);
  EXPECT_EQ(relay.WaitForSession(1, 50ms), nullptr);
}

}  // namespace
}  // namespace qv
