/*
 * Serves a fixed 200 answer over HTTP or HTTPS from an event loop of its own. The constructor
 * binds the port, queues the accept loop and starts the thread; each accepted connection then gets
 * its own coroutine, which for TLS completes the handshake before entering the same request loop
 * as plain HTTP. The coroutines update atomic counters in the server, which other threads may read
 * while it runs.
 */
#include "harness/local_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/await.h"
#include "harness/http_framing.h"

namespace qv::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

namespace {

// Content-Length must match the body exactly, {"ok":true} being 11 bytes; a client would otherwise
// wait for more or misread the next answer.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "{\"ok\":true}";

}  // namespace

struct LocalServer::TlsContext {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

// Nested in LocalServer so that the coroutines can reach its private counters and TLS context.
struct LocalServer::Impl {
  // One keep-alive connection: reads requests one after another and answers
  // each in order. Stream is tcp::socket or SslStream, chosen once per
  // connection so that the plain path pays nothing for TLS.
  template <class Stream>
  static asio::awaitable<void> Serve(LocalServer& server, Stream socket) {
    boost::system::error_code ignored;
    // Sends small answers at once instead of holding them for coalescing, which would distort the
    // latencies. A failure here does not stop the connection.
    socket.lowest_layer().set_option(tcp::no_delay(true), ignored);
    std::string data;
    std::array<char, 4096> chunk;
    while (true) {
      const std::optional<std::size_t> header = HeaderBlockLength(data);
      const std::size_t total =
          header ? *header +
                       ContentLength(std::string_view(data).substr(0, *header))
                 : 0;
      // The buffer is checked before each read, so a request that arrived along with the previous
      // one is served without waiting for more bytes.
      if (!header || data.size() < total) {
        auto read =
            co_await socket.async_read_some(asio::buffer(chunk), kAwait);
        if (std::get<0>(read)) co_return;
        data.append(chunk.data(), std::get<1>(read));
        continue;
      }
      data.erase(0, total);
      ++server.requests_;
      // Read once per request, so a change never affects a wait already begun. The timer suspends
      // this connection alone.
      const std::int64_t delay = server.delay_ms_;
      if (delay > 0) {
        asio::steady_timer timer(socket.get_executor(),
                                 std::chrono::milliseconds(delay));
        co_await timer.async_wait(kAwait);
      }
      // Taken just before the write. With a delay set, it shows how many requests arrived while
      // the first was held: 8 if eight connections each got one in by then.
      if (server.answers_++ == 0) {
        server.requests_at_first_answer_ =
            static_cast<std::int64_t>(server.requests_.load());
      }
      auto written = co_await asio::async_write(
          socket, asio::buffer(kAnswer.data(), kAnswer.size()), kAwait);
      if (std::get<0>(written)) co_return;
    }
  }

  static asio::awaitable<void> ServeTls(LocalServer& server,
                                        tcp::socket socket) {
    SslStream stream(std::move(socket), server.tls_->context);
    auto shaken =
        co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    // Returning destroys the stream and with it closes the connection.
    if (std::get<0>(shaken)) {
      ++server.tls_failures_;
      co_return;
    }
    ++server.tls_handshakes_;
    // Has a meaning only once the handshake is done.
    if (SSL_session_reused(stream.native_handle()) == 1) ++server.tls_resumed_;
    co_await Serve(server, std::move(stream));
  }

  static asio::awaitable<void> Accept(LocalServer& server,
                                      tcp::acceptor acceptor) {
    while (true) {
      auto accepted = co_await acceptor.async_accept(kAwait);
      if (std::get<0>(accepted)) {
        // The acceptor was closed or cancelled, so there is nothing left to wait for.
        if (std::get<0>(accepted) == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: let some close, then go on.
        asio::steady_timer pause(acceptor.get_executor(),
                                 std::chrono::milliseconds(10));
        co_await pause.async_wait(kAwait);
        continue;
      }
      // Counted before any handshake, so over TLS it includes connections whose handshake fails.
      ++server.connections_;
      tcp::socket socket = std::move(std::get<1>(accepted));
      if (server.tls_) {
        // Detached, so a slow handshake does not hold up further accepts.
        asio::co_spawn(acceptor.get_executor(),
                       ServeTls(server, std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(acceptor.get_executor(),
                       Serve(server, std::move(socket)), asio::detached);
      }
    }
  }
};

// The Asio calls here take no error code and so throw: bad PEM data or a failed bind reaches
// whoever creates the server.
LocalServer::LocalServer(std::optional<Tls> tls) {
  if (tls) {
    tls_ = std::make_unique<TlsContext>();
    tls_->context.use_certificate_chain(
        asio::buffer(tls->cert_pem.data(), tls->cert_pem.size()));
    tls_->context.use_private_key(
        asio::buffer(tls->key_pem.data(), tls->key_pem.size()),
        asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(tls_->context.native_handle(),
                                  TLS1_2_VERSION);
  }
  tcp::acceptor acceptor(io_.context());
  // Port 0 lets the system choose a free port, which is read back before the acceptor is moved
  // away.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor.local_endpoint().port();
  // Queued until the loop starts. The socket is listening already, so a client may connect as soon
  // as the constructor returns.
  asio::co_spawn(io_.context(), Impl::Accept(*this, std::move(acceptor)),
                 asio::detached);
  io_.Start();
}

// The loop stops before any member is destroyed, because its coroutines use them through a
// reference.
LocalServer::~LocalServer() { io_.Stop(); }

// Clears the counters one by one, not as a single step, so call it while no request is under way
// to get figures that agree. Zeroing `answers_` is what makes the next answer count as the first
// again.
void LocalServer::ResetCounters() {
  requests_ = 0;
  answers_ = 0;
  connections_ = 0;
  requests_at_first_answer_ = -1;
  tls_handshakes_ = 0;
  tls_resumed_ = 0;
  tls_failures_ = 0;
}

}  // namespace qv::bench
