// Dialling the relay: the time limit, TCP keepalive, TLS verification and
// the proxies, against a WebSocket relay fixture and proxy fixtures, all
// real servers on loopback. Most cases dial through the client's Connect,
// which writes the texts that users see.
#include "tunnel/dial.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/io_thread.h"
#include "support/net_util.h"
#include "support/proxy_fixtures.h"
#include "support/test_ca.h"
#include "support/ws_relay_fixture.h"
#include "tunnel/client_harness.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing_support::ClientHarness;
using testing_support::ConnectProxyFixture;
using testing_support::ProxyReplyTiming;
using testing_support::Socks5ProxyFixture;
using testing_support::WsRelayFixture;

class DialTest : public testing_support::WithoutProxyVariables {};

// A proxy fixture of either kind, with what both kinds report.
class AnyProxy {
 public:
  enum class Kind { kConnect, kSocks5 };

  AnyProxy(Kind kind, std::optional<std::string> credentials,
           ProxyReplyTiming timing = ProxyReplyTiming::kAtOnce) {
    if (kind == Kind::kConnect) {
      connect_.emplace(std::move(credentials), timing);
    } else {
      socks5_.emplace(std::move(credentials), timing);
    }
  }

  /// The proxy's URL for HTTP_PROXY, with `userinfo` ("user:pass@") if any.
  std::string Url(std::string_view userinfo = "") const {
    return (connect_ ? "http://" : "socks5://") + std::string(userinfo) +
           "127.0.0.1:" + std::to_string(port());
  }
  int port() const { return connect_ ? connect_->port() : socks5_->port(); }
  std::size_t tunnels_opened() const {
    return connect_ ? connect_->tunnels_opened() : socks5_->tunnels_opened();
  }
  std::vector<std::string> targets() const {
    return connect_ ? connect_->targets() : socks5_->targets();
  }
  /// Only an HTTP proxy is sent that field.
  std::vector<std::string> proxy_authorization_headers() const {
    return connect_ ? connect_->proxy_authorization_headers()
                    : std::vector<std::string>{};
  }

 private:
  std::optional<ConnectProxyFixture> connect_;
  std::optional<Socks5ProxyFixture> socks5_;
};

TEST_F(DialTest, DialGivesUpAtItsTimeLimit) {
  WsRelayFixture mute(
      {.handshake = WsRelayFixture::Options::Handshake::kNeverAnswer});
  ClientHarness harness;
  const auto started = std::chrono::steady_clock::now();
  const auto dialed =
      harness.Run([](std::string url) -> boost::asio::awaitable<bool> {
        Canceller cancel;
        const ProxyEnvironment no_proxy;
        auto conn = co_await Dial(url, no_proxy, 300ms, cancel);
        co_return !conn.has_value() && conn.error().message() == "timed out";
      }(mute.url()));
  EXPECT_TRUE(dialed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The timer the kernel runs for our established connection to `port`, from
// /proc/net/tcp: 2 is the keepalive timer. -1 when there is no such line.
int TimerOfConnectionTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    const int remote_port =
        std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote_port == port && state == "01")
      return std::stoi(timer.substr(0, 2), nullptr, 16);
  }
  return -1;
}

TEST_F(DialTest, TheRelayConnectionUsesTcpKeepalive) {
  WsRelayFixture relay;
  ClientHarness harness;
  auto client = harness.Connect(relay.url());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(TimerOfConnectionTo(relay.port()), 2);
  harness.Close(*client);
}

TEST_F(DialTest, WssIsVerifiedAgainstTrustedAuthorities) {
  const testing_support::TestCa trusted, stranger;
  WsRelayFixture relay({.tls = &trusted});
  ClientHarness harness;

  setenv("SSL_CERT_FILE", trusted.ca_file().c_str(), 1);
  auto client = harness.Connect(relay.url());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->tunnel_url, "https://relay.test/t/tok");
  harness.Close(*client);

  setenv("SSL_CERT_FILE", stranger.ca_file().c_str(), 1);
  const auto refused = harness.Connect(relay.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "failed to connect to Quorvanel: TLS handshake: ", 0),
            0u)
      << refused.error().message();
}

TEST_F(DialTest, ProxiesFromTheEnvironment) {
  using Kind = AnyProxy::Kind;
  WsRelayFixture relay;
  // A ".test" name is no loopback address, so the proxy is used; the proxy
  // fixtures reach such names on 127.0.0.1.
  const std::string url =
      "ws://relay.test:" + std::to_string(relay.port()) + "/tunnel";
  const std::string target = "relay.test:" + std::to_string(relay.port());
  struct Case {
    Kind kind;
    std::string credentials;  // what the proxy requires
    std::string userinfo;     // what HTTP_PROXY gives it
    std::string wrong_userinfo;
    std::vector<std::string> want_authorization;
    std::string want_refusal;
  };
  const Case cases[] = {
      {Kind::kConnect,
       "user:p@ss",
       "user:p%40ss@",
       "user:wrong@",
       {"Basic dXNlcjpwQHNz"},  // user:p@ss
       "failed to connect to Quorvanel: proxy CONNECT: "},
      {Kind::kSocks5,
       "u:pw",
       "u:pw@",
       "u:wrong@",
       {},
       "failed to connect to Quorvanel: SOCKS5 proxy: "},
  };
  ClientHarness harness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_refusal);
    AnyProxy proxy(c.kind, c.credentials);
    setenv("HTTP_PROXY", proxy.Url(c.userinfo).c_str(), 1);
    auto client = harness.Connect(url, "key");
    ASSERT_TRUE(client) << client.error().message();
    harness.Close(*client);
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});
    EXPECT_EQ(proxy.tunnels_opened(), 1u);
    EXPECT_EQ(proxy.proxy_authorization_headers(), c.want_authorization);

    setenv("HTTP_PROXY", proxy.Url(c.wrong_userinfo).c_str(), 1);
    const auto refused = harness.Connect(url, "key");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind(c.want_refusal, 0), 0u)
        << refused.error().message();
    EXPECT_EQ(proxy.tunnels_opened(), 1u);
  }
  {
    // Loopback relays never go through a proxy.
    ConnectProxyFixture proxy;
    setenv("HTTP_PROXY",
           ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    auto client = harness.Connect(relay.url());
    ASSERT_TRUE(client) << client.error().message();
    harness.Close(*client);
    EXPECT_TRUE(proxy.targets().empty());
  }
}

// A stand-in relay that speaks first: it refuses the upgrade with 403 as
// soon as a connection opens, before any request, then drains until the
// client goes.
class RefusingRelay {
 public:
  RefusingRelay() {
    port_ = testing_support::internal::ServeOnLoopback(
        io_.context(),
        [](boost::asio::ip::tcp::socket socket)
            -> boost::asio::awaitable<void> {
          constexpr std::string_view kRefusal =
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
          co_await boost::asio::async_write(socket,
                                            boost::asio::buffer(kRefusal),
                                            boost::asio::use_awaitable);
          co_await testing_support::internal::LingerClose(socket);
        },
        {"RefusingRelay"});
    io_.Start();
  }
  ~RefusingRelay() { io_.Stop(); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  testing_support::IoThread io_;
};

TEST_F(DialTest, TunnelBytesRightBehindTheProxyReplyReachTheHandshake) {
  RefusingRelay relay;
  ClientHarness harness;
  // Directly, the client reads the refusal as the answer to its upgrade.
  const auto direct =
      harness.Connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/t");
  ASSERT_FALSE(direct);
  const std::string want = direct.error().message();
  ASSERT_EQ(
      want.rfind("failed to connect to Quorvanel: WebSocket handshake: ", 0),
      0u)
      << want;

  // Through a proxy that sends the relay's bytes in one write with its own
  // reply, the same bytes must reach the handshake, none swallowed with the
  // proxy's reply.
  const std::string url =
      "ws://relay.test:" + std::to_string(relay.port()) + "/t";
  for (const AnyProxy::Kind kind :
       {AnyProxy::Kind::kConnect, AnyProxy::Kind::kSocks5}) {
    AnyProxy proxy(kind, std::nullopt,
                   ProxyReplyTiming::kWithTargetsFirstBytes);
    SCOPED_TRACE(proxy.Url());
    setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
    const auto through = harness.Connect(url);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(), want);
    EXPECT_EQ(proxy.tunnels_opened(), 1u);
  }
}

}  // namespace
}  // namespace qv::tunnel
