#include "tunnel/dial.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>

#include "common/write_queue.h"
#include "tunnel/ca_bundle.h"
#include "tunnel/proxy_reply.h"

namespace qv::tunnel {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

// Failure is a normal outcome here: operations complete with a tuple whose
// first element is the error code.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

Error FromCode(const boost::system::error_code& ec) {
  return {ec.message(), "", std::error_code(ec)};
}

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

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 |
                       (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1]
                                                        << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string AuthorityOf(const Endpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         endpoint.port;
}

// Reads the header of a CONNECT reply and not one byte beyond it: whatever
// follows belongs to the tunnel and stays in the socket for TLS or the
// WebSocket handshake. Arriving bytes are looked at with a peek; only those
// of the header are then taken out.
net::awaitable<Result<std::string>> ReadConnectReplyHeader(
    tcp::socket& socket) {
  std::string header;
  std::array<char, 2048> seen;
  while (header.size() < kConnectReplyLimit) {
    const std::size_t room =
        std::min(seen.size(), kConnectReplyLimit - header.size());
    const auto peeked = co_await socket.async_receive(
        net::buffer(seen.data(), room), net::socket_base::message_peek, kAwait);
    if (const auto ec = std::get<0>(peeked))
      co_return std::unexpected(FromCode(ec));
    const std::size_t before = header.size();
    header.append(seen.data(), std::get<1>(peeked));
    const std::size_t end = ConnectReplyHeaderEnd(header);
    if (end != std::string::npos) header.resize(end);
    // The bytes taken are the ones just seen, already in the socket.
    if (const auto ec = std::get<0>(co_await net::async_read(
            socket, net::buffer(header.data() + before, header.size() - before),
            kAwait))) {
      co_return std::unexpected(FromCode(ec));
    }
    if (end != std::string::npos) co_return header;
  }
  co_return std::unexpected(Error{"reply header too long"});
}

// Asks an HTTP proxy for a tunnel with CONNECT.
net::awaitable<Result<void>> HttpConnect(tcp::socket& socket,
                                         const Proxy& proxy,
                                         const Endpoint& endpoint) {
  const std::string authority = AuthorityOf(endpoint);
  std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_credentials) {
    request += "Proxy-Authorization: Basic " +
               Base64(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (const auto ec = std::get<0>(
          co_await net::async_write(socket, net::buffer(request), kAwait))) {
    co_return std::unexpected(Wrap("proxy CONNECT", FromCode(ec)));
  }
  const auto header = co_await ReadConnectReplyHeader(socket);
  if (!header) co_return std::unexpected(Wrap("proxy CONNECT", header.error()));
  if (const auto status = ParseConnectReply(*header); !status)
    co_return std::unexpected(Wrap("proxy CONNECT", status.error()));
  co_return Result<void>();
}

// Opens a SOCKS5 tunnel, with username and password when the proxy URL has
// them. Every reply is read to its exact length: nothing of the tunnel is
// read here.
net::awaitable<Result<void>> Socks5Connect(tcp::socket& socket,
                                           const Proxy& proxy,
                                           const Endpoint& endpoint) {
  const auto fail = [](std::string cause) {
    return std::unexpected(Error{"SOCKS5 proxy", std::move(cause)});
  };
  std::string hello = proxy.has_credentials ? std::string("\x05\x02\x00\x02", 4)
                                            : std::string("\x05\x01\x00", 3);
  if (const auto ec = std::get<0>(
          co_await net::async_write(socket, net::buffer(hello), kAwait))) {
    co_return fail(ec.message());
  }
  std::array<std::uint8_t, 2> choice;
  if (const auto ec = std::get<0>(
          co_await net::async_read(socket, net::buffer(choice), kAwait))) {
    co_return fail(ec.message());
  }
  const auto auth = CheckSocks5MethodChoice(choice, proxy.has_credentials);
  if (!auth) co_return fail(auth.error().message());
  if (*auth == Socks5Auth::kPassword) {
    if (proxy.username.size() > 255 || proxy.password.size() > 255) {
      co_return fail("username or password too long");
    }
    std::string login = "\x01";
    login += static_cast<char>(proxy.username.size());
    login += proxy.username;
    login += static_cast<char>(proxy.password.size());
    login += proxy.password;
    if (const auto ec = std::get<0>(
            co_await net::async_write(socket, net::buffer(login), kAwait))) {
      co_return fail(ec.message());
    }
    std::array<std::uint8_t, 2> status;
    if (const auto ec = std::get<0>(
            co_await net::async_read(socket, net::buffer(status), kAwait))) {
      co_return fail(ec.message());
    }
    if (const auto ok = CheckSocks5AuthStatus(status); !ok)
      co_return fail(ok.error().message());
  }

  std::string request("\x05\x01\x00", 3);
  boost::system::error_code parse_error;
  const auto address = net::ip::make_address(endpoint.host, parse_error);
  if (!parse_error && address.is_v4()) {
    request += '\x01';
    const auto bytes = address.to_v4().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else if (!parse_error) {
    request += '\x04';
    const auto bytes = address.to_v6().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else {
    if (endpoint.host.size() > 255) co_return fail("host name too long");
    request += '\x03';
    request += static_cast<char>(endpoint.host.size());
    request += endpoint.host;
  }
  const int port = std::stoi(endpoint.port);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (const auto ec = std::get<0>(
          co_await net::async_write(socket, net::buffer(request), kAwait))) {
    co_return fail(ec.message());
  }
  // Version, reply, reserved, address type, first byte of the address.
  std::array<std::uint8_t, 5> head;
  if (const auto ec = std::get<0>(
          co_await net::async_read(socket, net::buffer(head), kAwait))) {
    co_return fail(ec.message());
  }
  const auto rest = CheckSocks5ConnectReply(head);
  if (!rest) co_return fail(rest.error().message());
  std::string tail(*rest, '\0');
  if (const auto ec = std::get<0>(
          co_await net::async_read(socket, net::buffer(tail), kAwait))) {
    co_return fail(ec.message());
  }
  co_return Result<void>();
}

/// A WebSocket connection over a plain or a TLS stream.
template <class NextLayer>
class WsConnection final
    : public Connection,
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

  net::awaitable<Result<void>> Open(const Endpoint& endpoint,
                                    const std::optional<Proxy>& proxy) {
    const std::string& host = proxy ? proxy->host : endpoint.host;
    const std::string& port = proxy ? proxy->port : endpoint.port;
    // An address literal needs no lookup, and so no resolver thread.
    boost::system::error_code not_literal;
    auto addresses =
        resolver_.resolve(host, port, tcp::resolver::numeric_host, not_literal);
    if (not_literal) {
      const auto resolved =
          co_await resolver_.async_resolve(host, port, kAwait);
      if (const auto ec = std::get<0>(resolved))
        co_return std::unexpected(FromCode(ec));
      addresses = std::get<1>(resolved);
    }
    if (closed_)
      co_return std::unexpected(FromCode(net::error::operation_aborted));
    tcp::socket& socket = beast::get_lowest_layer(ws_);
    if (const auto ec = std::get<0>(
            co_await net::async_connect(socket, addresses, kAwait))) {
      co_return std::unexpected(FromCode(ec));
    }
    EnableKeepAlive(socket);
    // Answers are small messages written back to back: Nagle's algorithm
    // would hold each one until the relay acknowledged the one before.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (proxy) {
      Result<void> tunnel;
      if (proxy->kind == Proxy::Kind::kSocks5) {
        tunnel = co_await Socks5Connect(socket, *proxy, endpoint);
      } else {
        tunnel = co_await HttpConnect(socket, *proxy, endpoint);
      }
      if (!tunnel) co_return tunnel;
    }
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      boost::system::error_code parse_error;
      net::ip::make_address(endpoint.host, parse_error);
      // SNI carries names only, never address literals.
      if (parse_error && !SSL_set_tlsext_host_name(tls.native_handle(),
                                                   endpoint.host.c_str())) {
        co_return std::unexpected(Error{"TLS", "cannot set the server name"});
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
      if (const auto ec = std::get<0>(
              co_await tls.async_handshake(ssl::stream_base::client, kAwait))) {
        co_return std::unexpected(Wrap("TLS handshake", FromCode(ec)));
      }
    }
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
      co_return std::unexpected(Wrap("WebSocket handshake", FromCode(ec)));
    }
    ws_.text(true);
    // Silence is noticed even while the relay's side looks alive to TCP: a
    // ping once it has been quiet for `liveness`, a failure after as long
    // again without any frame. Set only now: the opening handshake has its
    // own limit (`OpenWithin`); the closing one, which Beast runs after a
    // protocol failure such as an oversized message, gets `liveness`.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = liveness_;
    timeouts.idle_timeout = 2 * liveness_;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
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
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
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
    return FromCode(ec);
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

Result<std::unique_ptr<ssl::context>> MakeTlsContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // TLS 1.2 at least, whatever the system's policy allows.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  // SSL_CERT_FILE and SSL_CERT_DIR are honoured, like in every OpenSSL
  // client; otherwise the system's bundle, wherever this distribution keeps
  // it. Verification is never turned off.
  const CaSource cas = ChooseCaSource("", CaEnvironment::FromProcess());
  switch (cas.kind) {
    case CaSource::Kind::kOpenSslDefault:
      context->set_default_verify_paths(ec);
      break;
    case CaSource::Kind::kFile:
      context->load_verify_file(cas.path, ec);
      break;
    case CaSource::Kind::kDirectory:
      context->add_verify_path(cas.path, ec);
      break;
  }
  if (ec)
    return std::unexpected(Wrap("loading trusted certificates", FromCode(ec)));
  return context;
}

template <class Conn>
net::awaitable<Result<std::shared_ptr<Connection>>> OpenWithin(
    std::shared_ptr<Conn> conn, const Endpoint& endpoint,
    const std::optional<Proxy>& proxy,
    std::chrono::steady_clock::duration limit, Canceller& cancel) {
  struct Outcome {
    bool done = false;
    bool timed_out = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  timer.async_wait([outcome, weak = std::weak_ptr<Conn>(conn)](
                       boost::system::error_code ec) {
    if (ec || outcome->done) return;
    outcome->timed_out = true;
    if (auto c = weak.lock()) c->Close();
  });
  cancel.OnCancel([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->Close();
  });
  Result<void> opened = co_await conn->Open(endpoint, proxy);
  outcome->done = true;
  timer.cancel();
  cancel.Clear();
  if (outcome->timed_out) {
    co_return std::unexpected(
        Error{"timed out", "", std::make_error_code(std::errc::timed_out)});
  }
  if (cancel.cancelled()) {
    co_return std::unexpected(Error{
        "cancelled", "", std::make_error_code(std::errc::operation_canceled)});
  }
  if (!opened) {
    conn->Close();
    co_return std::unexpected(opened.error());
  }
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace

net::awaitable<Result<std::shared_ptr<Connection>>> Dial(
    std::string_view url, const ProxyEnvironment& proxies,
    std::chrono::steady_clock::duration limit, Canceller& cancel,
    std::chrono::steady_clock::duration liveness) {
  const auto endpoint = ParseEndpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const auto proxy = SelectProxy(*endpoint, proxies);
  if (!proxy) co_return std::unexpected(proxy.error());
  const auto executor = co_await net::this_coro::executor;
  // Connections are named, not temporaries: GCC 12 mishandles temporaries
  // in co_await expressions.
  if (!endpoint->tls) {
    auto conn = std::make_shared<WsConnection<tcp::socket>>(executor, liveness);
    co_return co_await OpenWithin(conn, *endpoint, *proxy, limit, cancel);
  }
  auto context = MakeTlsContext();
  if (!context) co_return std::unexpected(context.error());
  auto conn = std::make_shared<WsConnection<ssl::stream<tcp::socket>>>(
      executor, liveness, std::move(*context));
  co_return co_await OpenWithin(conn, *endpoint, *proxy, limit, cancel);
}

}  // namespace qv::tunnel
