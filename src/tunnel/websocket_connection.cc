#include "tunnel/websocket_connection.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "common/await.h"
#include "common/write_queue.h"
#include "tunnel/internal/proxy_handshake.h"
#include "tunnel/internal/tls_context.h"

namespace qv::tunnel {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

// A dead path (a laptop asleep, a network gone) must fail the read within
// about a minute instead of leaving a tunnel that looks alive.
void EnableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 30, interval = 10, probes = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

/// The connection over a plain or a TLS stream.
template <class NextLayer>
class WsConnection final
    : public WebSocketConnection,
      public std::enable_shared_from_this<WsConnection<NextLayer>> {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  WsConnection(net::any_io_executor executor,
               std::chrono::steady_clock::duration liveness) requires(!kTls)
      : liveness_(liveness), resolver_(executor), ws_(executor) {}
  WsConnection(net::any_io_executor executor,
               std::chrono::steady_clock::duration liveness,
               std::unique_ptr<ssl::context> context) requires(kTls)
      : liveness_(liveness),
        resolver_(executor),
        context_(std::move(context)),
        ws_(executor, *context_) {}

  net::awaitable<Result<void>> Open(
      const Endpoint& endpoint, const std::optional<Proxy>& proxy) override {
    const std::string& host = proxy ? proxy->host : endpoint.host;
    const std::string& port = proxy ? proxy->port : endpoint.port;
    const auto addresses = co_await Resolve(host, port);
    if (!addresses) co_return std::unexpected(addresses.error());
    if (auto connected = co_await ConnectTcp(*addresses); !connected)
      co_return connected;
    if (proxy) {
      auto tunnel = co_await OpenProxyTunnel(socket(), *proxy, endpoint);
      if (!tunnel) co_return tunnel;
    }
    if constexpr (kTls) {
      if (auto secured = co_await HandshakeTls(endpoint.host); !secured)
        co_return secured;
    }
    if (auto upgraded = co_await Upgrade(endpoint); !upgraded)
      co_return upgraded;
    WatchLiveness();
    co_return Result<void>();
  }

  net::awaitable<Result<std::string>> Read() override {
    auto self = this->shared_from_this();
    const auto ec = std::get<0>(co_await ws_.async_read(read_buffer_, kAwait));
    if (ec) co_return std::unexpected(ReadFailure(ec));
    std::string message = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    // A large message leaves no buffer of its size behind.
    if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
    co_return message;
  }

  void Send(std::string text) override {
    if (outbox_.Push(std::move(text)) != WriteQueue::PushResult::kStartWriter)
      return;
    net::co_spawn(ws_.get_executor(), DrainOutbox(this->shared_from_this()),
                  net::detached);
  }

  void Close() override {
    closed_ = true;
    outbox_.Close();
    resolver_.cancel();
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // The addresses of `host`. An address literal needs no lookup, and so no
  // resolver thread.
  net::awaitable<Result<tcp::resolver::results_type>> Resolve(
      const std::string& host, const std::string& port) {
    boost::system::error_code not_literal;
    auto addresses =
        resolver_.resolve(host, port, tcp::resolver::numeric_host, not_literal);
    if (not_literal) {
      const auto resolved =
          co_await resolver_.async_resolve(host, port, kAwait);
      if (const auto ec = std::get<0>(resolved))
        co_return std::unexpected(ErrorFromCode(ec));
      addresses = std::get<1>(resolved);
    }
    // A lookup runs on its own thread: Close() may have come meanwhile.
    if (closed_)
      co_return std::unexpected(ErrorFromCode(net::error::operation_aborted));
    co_return addresses;
  }

  net::awaitable<Result<void>> ConnectTcp(
      const tcp::resolver::results_type& addresses) {
    if (const auto ec = std::get<0>(
            co_await net::async_connect(socket(), addresses, kAwait))) {
      co_return std::unexpected(ErrorFromCode(ec));
    }
    EnableKeepAlive(socket());
    // Answers are small messages written back to back: Nagle's algorithm
    // would hold each one until the relay acknowledged the one before.
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    co_return Result<void>();
  }

  net::awaitable<Result<void>> HandshakeTls(const std::string& host) requires(
      kTls) {
    auto& tls = ws_.next_layer();
    boost::system::error_code parse_error;
    net::ip::make_address(host, parse_error);
    // SNI carries names only, never address literals.
    if (parse_error &&
        !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      co_return std::unexpected(
          Error::Failure("TLS", "cannot set the server name"));
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
    if (const auto ec = std::get<0>(
            co_await tls.async_handshake(ssl::stream_base::client, kAwait))) {
      co_return std::unexpected(Wrap("TLS handshake", ErrorFromCode(ec)));
    }
    co_return Result<void>();
  }

  // The opening handshake.
  net::awaitable<Result<void>> Upgrade(const Endpoint& endpoint) {
    // The upgrade request carries only the fields the protocol needs.
    ws_.set_option(
        websocket::stream_base::decorator([](websocket::request_type& request) {
          request.erase(beast::http::field::user_agent);
        }));
    // A frame header that declares more is refused before anything is
    // allocated for it.
    ws_.read_message_max(kMessageLimit);
    if (const auto ec = std::get<0>(co_await ws_.async_handshake(
            endpoint.host_port, endpoint.target, kAwait))) {
      co_return std::unexpected(Wrap("WebSocket handshake", ErrorFromCode(ec)));
    }
    ws_.text(true);
    co_return Result<void>();
  }

  // Silence is noticed even while the relay's side looks alive to TCP: a
  // ping once it has been quiet for `liveness`, a failure after as long
  // again without any frame. Set only after the upgrade: the opening
  // handshake has the dialler's limit; the closing one, which Beast runs
  // after a protocol failure such as an oversized message, gets `liveness`.
  void WatchLiveness() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = liveness_;
    timeouts.idle_timeout = 2 * liveness_;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
  }

  // The one writer; a failed write closes the queue, later messages are
  // dropped, and the read loop reports the broken connection.
  static net::awaitable<void> DrainOutbox(std::shared_ptr<WsConnection> self) {
    const WriteQueue::WriteFn write =
        [&ws = self->ws_](const std::string& message)
        -> net::awaitable<boost::system::error_code> {
      const net::const_buffer buffer = net::buffer(message);
      const auto written = co_await ws.async_write(buffer, kAwait);
      co_return std::get<0>(written);
    };
    co_await self->outbox_.Drain(write);
  }

  // What a failed read means, in words for the disconnection and retry lines.
  Error ReadFailure(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) {
      return {fmt::format("the relay sent nothing for {:g} s, not even a pong",
                          std::chrono::duration<double>(2 * liveness_).count()),
              "", std::error_code(ec)};
    }
    if (ec == websocket::error::message_too_big) {
      return {fmt::format("a message from the relay is larger than {} MiB",
                          kMessageLimit >> 20),
              "", std::error_code(ec)};
    }
    // After refusing a frame (too large, malformed), Beast sends a close
    // frame and waits for the relay's; when none comes, it closes the
    // socket itself, and the read reports only that.
    if (!closed_ && (ec == net::error::bad_descriptor ||
                     ec == net::error::operation_aborted)) {
      return {
          "the relay broke the WebSocket protocol and left the closing "
          "handshake unanswered",
          "", std::error_code(ec)};
    }
    return ErrorFromCode(ec);
  }

  // Read buffers up to this size are kept between messages.
  static constexpr std::size_t kKeptReadBuffer = 64 * 1024;

  const std::chrono::steady_clock::duration liveness_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> context_;  // outlives ws_, declared first
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer read_buffer_;
  WriteQueue outbox_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<WebSocketConnection>> MakeWebSocketConnection(
    net::any_io_executor executor, const Endpoint& endpoint,
    std::chrono::steady_clock::duration liveness) {
  if (!endpoint.tls)
    return std::make_shared<WsConnection<tcp::socket>>(executor, liveness);
  auto context = MakeTlsContext();
  if (!context) return std::unexpected(context.error());
  return std::make_shared<WsConnection<ssl::stream<tcp::socket>>>(
      executor, liveness, std::move(*context));
}

}  // namespace qv::tunnel
