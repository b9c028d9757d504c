/*
 * Serves HTTP CONNECT and SOCKS5 on loopback ports, for tests that need a proxy. Each constructor
 * opens the port, queues the accept loop and then starts the thread; from there each connection
 * runs its own Serve coroutine. Serve reads the request, records the target, connects to it if it
 * is on this machine, replies and hands both sockets to Splice. HTTP credentials are checked after
 * the target is recorded, SOCKS5 ones before the target is even read. The records are shared with
 * the test thread under `mu_`, and each destructor stops the thread before the fixture's members
 * go.
 */
#include "support/proxy_fixtures.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>

#include "common/base64.h"
#include "support/net_util.h"

namespace qv::testing_support {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using internal::EqualsIgnoringCase;
using tcp = asio::ip::tcp;

namespace {

// Used for connecting, where failure is an expected outcome that gets a reply. Other reads and
// writes here throw, which ends the connection's coroutine.
constexpr auto kNoError = asio::as_tuple(use_awaitable);

// Where a proxied host:port goes, if it is on this machine. Names are not
// resolved, so tests never reach the network: "localhost" and names under the
// reserved ".test" domain (which lets a client see a relay that is not a
// loopback address, and so use its proxy) both mean 127.0.0.1.
std::optional<tcp::endpoint> LoopbackEndpoint(std::string host,
                                              std::uint16_t port) {
  // The size check asks for at least one character before the suffix: "relay.test" matches, a bare
  // ".test" does not.
  const bool test_domain =
      host.size() > 5 &&
      EqualsIgnoringCase(host.substr(host.size() - 5), ".test");
  if (EqualsIgnoringCase(host, "localhost") || test_domain) host = "127.0.0.1";
  // make_address takes IPv6 without brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return tcp::endpoint(address, port);
}

awaitable<bool> ConnectTo(tcp::socket& upstream, const tcp::endpoint& to) {
  auto [ec] = co_await upstream.async_connect(to, kNoError);
  co_return !ec;
}

// The reply to a granted tunnel request, followed by the target's first
// bytes when the timing asks for them.
awaitable<std::string> TunnelReply(std::string_view reply, tcp::socket& target,
                                   ProxyReplyTiming timing) {
  std::string out(reply);
  if (timing == ProxyReplyTiming::kWithTargetsFirstBytes) {
    std::array<char, 4096> first;
    // A single read takes whatever has arrived, up to 4096 bytes; the rest is left for Splice.
    // This suits targets that speak first: one that waits for the client holds the reply back, and
    // one that closes without sending makes the read throw, so the client gets no reply.
    const std::size_t n =
        co_await target.async_read_some(asio::buffer(first), use_awaitable);
    out.append(first.data(), n);
  }
  co_return out;
}

// `response` is a view, so its text must live until the write is done; callers await this at once
// and pass literals.
awaitable<void> Answer(tcp::socket& socket, std::string_view response) {
  co_await asio::async_write(socket, asio::buffer(response), use_awaitable);
  co_await internal::LingerClose(socket);
}

constexpr internal::LogFailure kConnectLog{"ConnectProxyFixture"};
constexpr internal::LogFailure kSocksLog{"Socks5ProxyFixture"};

}  // namespace

// ------------------------------------------------------ ConnectProxyFixture

struct ConnectProxyFixture::Impl {
  // The raw `fixture` pointer stays valid because the fixture's destructor stops the context, and
  // with it this coroutine, first.
  static awaitable<void> Serve(ConnectProxyFixture* fixture,
                               tcp::socket socket) {
    std::string buffer;
    // `n` counts the head including its blank line, while `buffer` may already hold bytes beyond
    // it. A head that does not end within 64 KiB makes the read throw, and the connection closes
    // unanswered.
    std::size_t n = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n",
        use_awaitable);
    std::string_view head(buffer.data(), n);
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::vector<std::pair<std::string, std::string>> headers;
    // The head ends in a blank line, so the request line is sure to be followed by the two
    // characters skipped here.
    internal::ParseHeaderLines(head.substr(line.size() + 2), headers);

    // In "CONNECT localhost:8080 HTTP/1.1" the spaces are at 7 and 22, so the target is the 14
    // characters from 8. With a single space `a` equals `b` and the request is turned down.
    std::size_t a = line.find(' ');
    std::size_t b = line.rfind(' ');
    if (a == std::string_view::npos || b == a ||
        line.substr(0, a) != "CONNECT") {
      co_await Answer(socket,
                      "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    // A copy, because `line` views `buffer`, which is changed further down.
    const std::string target(line.substr(a + 1, b - a - 1));
    std::optional<std::string> authorization;
    for (const auto& [name, value] : headers) {
      if (EqualsIgnoringCase(name, "Proxy-Authorization")) {
        authorization = value;
        break;
      }
    }
    // Recorded before the credentials are checked, so a request answered with 407 still shows up
    // in targets().
    fixture->RecordTarget(target);
    if (authorization) {
      std::lock_guard lock(fixture->mu_);
      fixture->proxy_authorization_headers_.push_back(*authorization);
    }
    if (fixture->credentials_ &&
        !Authorized(authorization, *fixture->credentials_)) {
      co_await Answer(socket,
                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"fixture\"\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }

    constexpr std::string_view kBadGateway =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
    // splits at 5. A port that is missing or does not fit 16 bits, such as 70000, leaves
    // `endpoint` empty and leads to 502.
    std::size_t colon = target.rfind(':');
    std::uint16_t port = 0;
    std::optional<tcp::endpoint> endpoint;
    if (colon != std::string::npos &&
        std::from_chars(target.data() + colon + 1,
                        target.data() + target.size(), port)
                .ec == std::errc()) {
      endpoint = LoopbackEndpoint(target.substr(0, colon), port);
    }
    tcp::socket upstream(socket.get_executor());
    if (!endpoint || !co_await ConnectTo(upstream, *endpoint)) {
      co_await Answer(socket, kBadGateway);
      co_return;
    }
    // Waits for the target's first bytes when the timing asks for it, so a tunnel whose target
    // closes before sending is neither counted nor confirmed.
    const std::string established =
        co_await TunnelReply("HTTP/1.1 200 Connection established\r\n\r\n",
                             upstream, fixture->timing_);
    fixture->CountTunnel();
    co_await asio::async_write(socket, asio::buffer(established),
                               use_awaitable);
    // Bytes the client sent right after its request belong to the tunnel.
    buffer.erase(0, n);
    // Sent before Splice starts reading the client, which keeps the client's bytes in order.
    if (!buffer.empty()) {
      co_await asio::async_write(upstream, asio::buffer(buffer), use_awaitable);
    }
    co_await internal::Splice(std::move(socket), std::move(upstream));
  }

  static bool Authorized(const std::optional<std::string>& authorization,
                         const std::string& credentials) {
    if (!authorization) return false;
    std::string_view value = *authorization;
    std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return false;
    // The scheme's case does not matter, but the rest must equal the encoded credentials exactly,
    // so a second space after the scheme is a mismatch.
    return EqualsIgnoringCase(value.substr(0, space), "Basic") &&
           value.substr(space + 1) == base64::Encode(credentials);
  }
};

ConnectProxyFixture::ConnectProxyFixture(std::optional<std::string> credentials,
                                         ProxyReplyTiming timing)
    : ProxyFixture(std::move(credentials), timing) {
  // `port_` is set before the thread exists, so port() needs no lock. The acceptor is already
  // listening, so a client may connect as soon as the constructor returns.
  port_ = internal::ServeOnLoopback(
      io_.context(),
      [this](tcp::socket socket) {
        return Impl::Serve(this, std::move(socket));
      },
      kConnectLog);
  io_.Start();
}

// Must happen here rather than in the base: the header list belongs to this class and would be
// destroyed before the base's `io_` stops the thread that appends to it.
ConnectProxyFixture::~ConnectProxyFixture() { io_.Stop(); }

std::vector<std::string> ConnectProxyFixture::proxy_authorization_headers()
    const {
  // Returns a copy, so the caller can look at it while the thread goes on appending.
  std::lock_guard lock(mu_);
  return proxy_authorization_headers_;
}

// ------------------------------------------------------- Socks5ProxyFixture

struct Socks5ProxyFixture::Impl {
  // RFC 1928 reply codes.
  static constexpr std::uint8_t kSucceeded = 0x00;
  static constexpr std::uint8_t kNotAllowed = 0x02;
  // Stands for any failed connect, whatever the error was.
  static constexpr std::uint8_t kRefused = 0x05;
  static constexpr std::uint8_t kCommandNotSupported = 0x07;
  static constexpr std::uint8_t kAddressTypeNotSupported = 0x08;

  // Completes with exactly `size` bytes; a client that closes early makes it throw, which ends the
  // connection. Size 0 gives an empty string.
  static awaitable<std::string> ReadBytes(tcp::socket& socket,
                                          std::size_t size) {
    std::string data(size, '\0');
    co_await asio::async_read(socket, asio::buffer(data), use_awaitable);
    co_return data;
  }

  static awaitable<std::uint8_t> ReadByte(tcp::socket& socket) {
    // The cast matters for lengths above 127, which a signed char would turn negative.
    co_return static_cast<std::uint8_t>((co_await ReadBytes(socket, 1))[0]);
  }

  // Sends a reply with an IPv4 bound address, and `after` in the same write;
  // on failure closes after it.
  static awaitable<void> Reply(tcp::socket& socket, std::uint8_t code,
                               const tcp::endpoint& bound = {},
                               std::string_view after = {}) {
    std::array<std::uint8_t, 10> reply{0x05, code, 0x00, 0x01};
    if (bound.address().is_v4()) {
      auto bytes = bound.address().to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), reply.begin() + 4);
    }
    // High byte first: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
    reply[8] = static_cast<std::uint8_t>(bound.port() >> 8);
    reply[9] = static_cast<std::uint8_t>(bound.port() & 0xff);
    std::string bytes(reply.begin(), reply.end());
    bytes += after;
    co_await asio::async_write(socket, asio::buffer(bytes), use_awaitable);
    // After success the socket stays open, because the caller goes on to use it as the tunnel.
    if (code != kSucceeded) co_await internal::LingerClose(socket);
  }

  static awaitable<void> Serve(Socks5ProxyFixture* fixture,
                               tcp::socket socket) {
    // A client speaking another version is dropped without a reply: returning destroys the socket.
    if (co_await ReadByte(socket) != 0x05) co_return;
    // The inner read finishes first, so the count byte is taken off the stream before the methods
    // it counts.
    std::string methods = co_await ReadBytes(socket, co_await ReadByte(socket));
    const bool offers_none = methods.find('\x00') != std::string::npos;
    const bool offers_password = methods.find('\x02') != std::string::npos;
    // 0xff tells the client that no offered method is acceptable. It stays when credentials are
    // required but the password method is not offered, or when neither known method is.
    std::uint8_t method = 0xff;
    if (fixture->credentials_) {
      if (offers_password) method = 0x02;
    } else if (offers_none) {
      method = 0x00;
    } else if (offers_password) {
      method = 0x02;  // Any credentials will do.
    }
    const std::array<std::uint8_t, 2> choice{0x05, method};
    co_await asio::async_write(socket, asio::buffer(choice), use_awaitable);
    if (method == 0xff) {
      co_await internal::LingerClose(socket);
      co_return;
    }
    if (method == 0x02) {
      // The password exchange has a version number of its own, 1 rather than 5.
      if (co_await ReadByte(socket) != 0x01) co_return;
      std::string user = co_await ReadBytes(socket, co_await ReadByte(socket));
      std::string pass = co_await ReadBytes(socket, co_await ReadByte(socket));
      const bool ok =
          !fixture->credentials_ || user + ":" + pass == *fixture->credentials_;
      const std::array<std::uint8_t, 2> status{
          0x01, ok ? std::uint8_t{0} : std::uint8_t{1}};
      co_await asio::async_write(socket, asio::buffer(status), use_awaitable);
      if (!ok) {
        co_await internal::LingerClose(socket);
        co_return;
      }
    }

    // Version, command, reserved byte and address type; the type decides how the address after
    // them is read.
    std::string request = co_await ReadBytes(socket, 4);
    if (request[0] != 0x05) co_return;
    const std::uint8_t command = request[1];
    std::string host;
    switch (static_cast<std::uint8_t>(request[3])) {
      case 0x01: {
        std::string raw = co_await ReadBytes(socket, 4);
        asio::ip::address_v4::bytes_type bytes;
        std::copy(raw.begin(), raw.end(), bytes.begin());
        host = asio::ip::address_v4(bytes).to_string();
        break;
      }
      case 0x03:
        host = co_await ReadBytes(socket, co_await ReadByte(socket));
        break;
      case 0x04: {
        std::string raw = co_await ReadBytes(socket, 16);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(raw.begin(), raw.end(), bytes.begin());
        // Brackets keep host and port apart in the recorded target, and LoopbackEndpoint takes
        // them off again.
        host = "[" + asio::ip::address_v6(bytes).to_string() + "]";
        break;
      }
      default:
        // The length of an unknown address type is unknown too, so the port cannot be found and no
        // target is recorded.
        co_await Reply(socket, kAddressTypeNotSupported);
        co_return;
    }
    std::string raw_port = co_await ReadBytes(socket, 2);
    // Network byte order: 0x01, 0xBB gives 443. Without the casts a signed 0xBB would be negative
    // and set the high bits as well.
    const std::uint16_t port =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(raw_port[0]) << 8 |
                                   static_cast<std::uint8_t>(raw_port[1]));
    // Comes before the checks below, so requests they refuse are recorded as well.
    fixture->RecordTarget(host + ":" + std::to_string(port));
    if (command != 0x01) {
      co_await Reply(socket, kCommandNotSupported);
      co_return;
    }
    std::optional<tcp::endpoint> endpoint = LoopbackEndpoint(host, port);
    if (!endpoint) {
      co_await Reply(socket, kNotAllowed);
      co_return;
    }
    tcp::socket upstream(socket.get_executor());
    if (!co_await ConnectTo(upstream, *endpoint)) {
      co_await Reply(socket, kRefused);
      co_return;
    }
    boost::system::error_code ec;
    // Should this fail, `bound` is a default endpoint and the reply carries zeros; the tunnel
    // still opens.
    tcp::endpoint bound = upstream.local_endpoint(ec);
    // The reply text is empty because Reply builds the binary header itself and puts these bytes
    // right behind it in one write.
    const std::string first_bytes =
        co_await TunnelReply("", upstream, fixture->timing_);
    fixture->CountTunnel();
    co_await Reply(socket, kSucceeded, bound, first_bytes);
    co_await internal::Splice(std::move(socket), std::move(upstream));
  }
};

Socks5ProxyFixture::Socks5ProxyFixture(std::optional<std::string> credentials,
                                       ProxyReplyTiming timing)
    : ProxyFixture(std::move(credentials), timing) {
  port_ = internal::ServeOnLoopback(
      io_.context(),
      [this](tcp::socket socket) {
        return Impl::Serve(this, std::move(socket));
      },
      kSocksLog);
  io_.Start();
}

// Ends the Serve coroutines, which hold a pointer to this class, while the object is still whole.
Socks5ProxyFixture::~Socks5ProxyFixture() { io_.Stop(); }

// ------------------------------------------------------------ ProxyFixture

std::size_t ProxyFixture::tunnels_opened() const {
  // Taken by the test thread while the serving thread may be counting.
  std::lock_guard lock(mu_);
  return tunnels_opened_;
}

std::vector<std::string> ProxyFixture::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

// Runs on the serving thread; the lock pairs with the one in targets().
void ProxyFixture::RecordTarget(std::string target) {
  std::lock_guard lock(mu_);
  targets_.push_back(std::move(target));
}

void ProxyFixture::CountTunnel() {
  std::lock_guard lock(mu_);
  ++tunnels_opened_;
}

}  // namespace qv::testing_support
