// Proves the loopback fixtures work against real clients: libcurl for HTTP
// and the proxies, a Beast WebSocket client for the relay (ws and wss).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "support/http_fixture.h"
#include "support/proxy_fixtures.h"
#include "support/test_ca.h"
#include "support/ws_relay_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testing_support::ConnectProxyFixture;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::Socks5ProxyFixture;
using testing_support::TestCa;
using testing_support::WsRelayFixture;

// ------------------------------------------------------------- libcurl side

struct CurlResult {
  CURLcode code;
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Fetches `url` on `curl` (reused across calls for keep-alive), never
// through a proxy from the environment.
CurlResult Fetch(CURL* curl, const std::string& url,
                 const std::function<void(CURL*)>& setup = {}) {
  CurlResult result;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (setup) setup(curl);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

CurlResult Fetch(const std::string& url,
                 const std::function<void(CURL*)>& setup = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  return Fetch(curl.get(), url, setup);
}

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

SlistPtr Headers(const char* header) {
  return SlistPtr(curl_slist_append(nullptr, header), curl_slist_free_all);
}

// Feeds a request body to libcurl in small pieces.
struct BodySource {
  std::string body;
  std::size_t sent = 0;

  static size_t Read(char* out, size_t size, size_t count, void* data) {
    auto* self = static_cast<BodySource*>(data);
    size_t n = std::min(
        {size * count, std::size_t{7000}, self->body.size() - self->sent});
    std::memcpy(out, self->body.data() + self->sent, n);
    self->sent += n;
    return n;
  }
};

TEST(HttpFixture, KeepAliveWithLengthAndChunkedBodies) {
  HttpFixture http;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  SlistPtr custom = Headers("X-Test: one");
  CurlResult get = Fetch(curl.get(), Url(http.port(), "/a?x=1"), [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, custom.get());
  });
  ASSERT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");

  CurlResult post = Fetch(curl.get(), Url(http.port(), "/b"), [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "name=value");
  });
  ASSERT_EQ(post.code, CURLE_OK);

  // A body of unknown size goes chunked, in several chunks.
  BodySource source{std::string(100000, 'c')};
  SlistPtr chunked_header = Headers("Transfer-Encoding: chunked");
  CurlResult chunked = Fetch(curl.get(), Url(http.port(), "/c"), [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, chunked_header.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, BodySource::Read);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
  });
  ASSERT_EQ(chunked.code, CURLE_OK);

  std::vector<HttpRequest> requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].Header("x-TEST"), "one");
  EXPECT_EQ(requests[0].CountHeader("Host"), 1u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "name=value");
  EXPECT_EQ(requests[2].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[2].body, source.body);
  EXPECT_EQ(http.connections_accepted(), 1u);
  for (const HttpRequest& r : requests) EXPECT_EQ(r.connection_id, 0u);
}

TEST(HttpFixture, RepliesAsConfigured) {
  HttpFixture http([](const HttpRequest& request) {
    HttpReply reply;
    reply.body = "hello hello hello hello";
    if (request.target == "/gzip") reply.gzip = true;
    if (request.target == "/delay") reply.delay = 300ms;
    if (request.target == "/stall") reply.stall_after_body_bytes = 5;
    if (request.target == "/raw") {
      reply.raw = "HTTP/1.1 418 Teapot\r\nContent-Length: 3\r\n\r\ntea";
    }
    if (request.target == "/nothing") reply.close_without_answer = true;
    if (request.target == "/204") reply.status = 204;
    return reply;
  });
  struct Case {
    std::string path;
    CURLcode code;
    long status;
    std::string body;
    std::function<void(CURL*)> setup;
  };
  const Case cases[] = {
      {"/gzip", CURLE_OK, 200, "hello hello hello hello",
       [](CURL* c) { curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip"); }},
      {"/delay", CURLE_OK, 200, "hello hello hello hello", {}},
      {"/stall", CURLE_OPERATION_TIMEDOUT, 200, "hello",
       [](CURL* c) { curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 400L); }},
      {"/raw", CURLE_OK, 418, "tea", {}},
      {"/nothing", CURLE_GOT_NOTHING, 0, "", {}},
      {"/204", CURLE_OK, 204, "", {}},
      {"/head", CURLE_OK, 200, "",
       [](CURL* c) { curl_easy_setopt(c, CURLOPT_NOBODY, 1L); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    CurlResult result = Fetch(Url(http.port(), c.path), c.setup);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    if (c.path == "/delay") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
  }
  EXPECT_EQ(http.WaitForRequest(0, 1s)->Header("Accept-Encoding"), "gzip");
}

TEST(HttpFixture, SlowConnectionDoesNotBlockOthers) {
  HttpFixture http;
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(),
                static_cast<unsigned short>(http.port())});
  asio::write(idle, asio::buffer(std::string("GET /half HTTP/1.1\r\nHo")));
  const auto start = std::chrono::steady_clock::now();
  CurlResult result = Fetch(Url(http.port(), "/fast"));
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(http.connections_accepted(), 2u);
  EXPECT_FALSE(http.WaitForRequest(1, 50ms).has_value());
}

TEST(ProxyFixtures, TunnelThroughConnectAndSocks5) {
  HttpFixture http;
  ConnectProxyFixture open_connect;
  ConnectProxyFixture locked_connect("user:pa ss");
  Socks5ProxyFixture open_socks;
  Socks5ProxyFixture locked_socks("user:pass");
  const std::string host_url =
      "http://localhost:" + std::to_string(http.port()) + "/via";
  const std::string ip_url = Url(http.port(), "/via");
  const std::string v6_url = "http://[::1]:" + std::to_string(http.port());
  const std::string http_target = "localhost:" + std::to_string(http.port());

  struct Case {
    const char* name;
    std::string proxy;
    long proxy_type;
    const char* credentials;
    std::string url;
    bool ok;
    std::string target;  // As the proxy should have seen it.
  };
  auto proxy_url = [](const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  };
  const Case cases[] = {
      {"connect", proxy_url("http", open_connect.port()), CURLPROXY_HTTP,
       nullptr, host_url, true, http_target},
      {"connect auth", proxy_url("http", locked_connect.port()), CURLPROXY_HTTP,
       "user:pa ss", host_url, true, http_target},
      {"connect bad auth", proxy_url("http", locked_connect.port()),
       CURLPROXY_HTTP, "user:wrong", host_url, false, http_target},
      {"socks5 domain", proxy_url("socks5h", open_socks.port()),
       CURLPROXY_SOCKS5_HOSTNAME, nullptr, host_url, true, http_target},
      {"socks5 ipv4", proxy_url("socks5", open_socks.port()), CURLPROXY_SOCKS5,
       nullptr, ip_url, true, "127.0.0.1:" + std::to_string(http.port())},
      // Nothing listens on ::1, but the address must arrive intact.
      {"socks5 ipv6", proxy_url("socks5", open_socks.port()), CURLPROXY_SOCKS5,
       nullptr, v6_url, false, "[::1]:" + std::to_string(http.port())},
      {"socks5 auth", proxy_url("socks5h", locked_socks.port()),
       CURLPROXY_SOCKS5_HOSTNAME, "user:pass", host_url, true, http_target},
      {"socks5 bad auth", proxy_url("socks5h", locked_socks.port()),
       CURLPROXY_SOCKS5_HOSTNAME, "user:nope", host_url, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult result = Fetch(c.url, [&](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_PROXY, c.proxy.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, c.proxy_type);
      curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (c.credentials) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, c.credentials);
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      }
    });
    EXPECT_EQ(result.code == CURLE_OK, c.ok) << curl_easy_strerror(result.code);
    if (c.ok) {
      EXPECT_EQ(result.body, "ok");
    }
  }
  EXPECT_EQ(open_connect.targets(), std::vector<std::string>{http_target});
  EXPECT_EQ(open_connect.tunnels_opened(), 1u);
  EXPECT_TRUE(open_connect.proxy_authorization_headers().empty());
  EXPECT_EQ(locked_connect.tunnels_opened(), 1u);
  EXPECT_EQ(locked_connect.targets().size(), 2u);
  EXPECT_EQ(locked_connect.proxy_authorization_headers(),
            (std::vector<std::string>{"Basic dXNlcjpwYSBzcw==",
                                      "Basic dXNlcjp3cm9uZw=="}));
  EXPECT_EQ(open_socks.targets(),
            (std::vector<std::string>{
                http_target, "127.0.0.1:" + std::to_string(http.port()),
                "[::1]:" + std::to_string(http.port())}));
  EXPECT_EQ(open_socks.tunnels_opened(), 2u);
  EXPECT_EQ(locked_socks.targets(), std::vector<std::string>{http_target});
  EXPECT_EQ(locked_socks.tunnels_opened(), 1u);
  EXPECT_EQ(http.requests().size(), 5u);
}

// ----------------------------------------------------------- WebSocket side

// A Beast WebSocket client driven step by step from the test thread; every
// step runs the client's own io_context for a bounded time.
template <class Stream>
class WsClient {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  explicit WsClient(const TestCa* trusted = nullptr)
      : tls_(asio::ssl::context::tls_client), ws_(MakeStream()) {
    if (trusted) tls_.load_verify_file(trusted->ca_file());
  }

  error_code Connect(
      int port, const std::string& target,
      beast::http::response<beast::http::string_body>* response = nullptr,
      std::chrono::milliseconds timeout = 2s) {
    error_code ec;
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
    ws_.set_option(
        websocket::stream_base::decorator([](websocket::request_type& request) {
          request.set("X-Fixture", "yes");
        }));
    beast::http::response<beast::http::string_body> ignored;
    return Run(
        [&](auto handler) {
          ws_.async_handshake(response ? *response : ignored, "localhost",
                              target, handler);
        },
        timeout);
  }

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
    return Run([&](auto h) { ws_.async_close(code, h); });
  }

  websocket::stream<Stream>& ws() { return ws_; }
  error_code last_error() const { return last_error_; }

 private:
  Stream MakeStream() {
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
      beast::get_lowest_layer(ws_).close(ignored);
      io_.restart();
      while (!result && io_.run_one_for(1s)) {
      }
      return asio::error::timed_out;
    }
    return *result;
  }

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
  session->SendBinary(std::string("\0\1", 2));
  EXPECT_EQ(client.Read(), "down");
  EXPECT_TRUE(client.ws().got_text());
  EXPECT_EQ(client.Read(), std::string("\0\1", 2));
  EXPECT_TRUE(client.ws().got_binary());

  // Beast answers pings while reading.
  session->Ping("are you there");
  session->SendText("after ping");
  EXPECT_EQ(client.Read(), "after ping");
  EXPECT_EQ(session->NextPong(2s), "are you there");

  ASSERT_FALSE(client.Close(websocket::close_code::going_away));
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
  options.greeting = std::nullopt;
  WsRelayFixture relay(options);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PlainClient client;
    ASSERT_FALSE(client.Connect(relay.port(), "/tunnel"));
    auto session = relay.WaitForSession(i, 2s);
    ASSERT_NE(session, nullptr);
    c.end(*session);
    EXPECT_EQ(client.Read(), std::nullopt);
    EXPECT_EQ(client.last_error() == websocket::error::closed,
              c.client_reads_close)
        << client.last_error().message();
    EXPECT_EQ(client.ws().reason().code, c.code_read);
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
    EXPECT_EQ(client.Read(200ms), std::nullopt);
    EXPECT_EQ(client.last_error(), asio::error::timed_out);
  }
}

TEST(WsRelayFixture, TlsWithTrustedAndUntrustedCa) {
  TestCa trusted;
  TestCa untrusted;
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
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  EXPECT_EQ(relay.tcp_accepts(), 2u);
  EXPECT_EQ(relay.WaitForSession(1, 50ms), nullptr);
}

}  // namespace
