// A TLS front for the development relay, used by tests/package/package_test.sh
// to reach it over wss:// with the installed client: accepts TLS on
// 127.0.0.1 (a port of its own) with a server certificate from a throw-away
// CA, and pipes each connection's bytes to and from the relay's plain port.
//
//   getquorvanel-tls-front RELAY_PORT
//
// Prints "tls front listening on 127.0.0.1:PORT ca FILE" once ready; trust
// FILE with SSL_CERT_FILE. Runs until SIGINT or SIGTERM, or 120 s at most.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "support/io_thread.h"
#include "support/test_ca.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);

// Copies one direction until it ends; then ends the other side's writing.
template <class From, class To, class EndWriting>
asio::awaitable<void> Copy(From& from, To& to, EndWriting end_writing) {
  char data[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kNoError);
    if (ec) break;
    auto [wec, written] =
        co_await asio::async_write(to, asio::buffer(data, n), kNoError);
    if (wec) break;
  }
  end_writing();
}

asio::awaitable<void> Serve(std::shared_ptr<TlsStream> tls, int relay_port) {
  if (std::get<0>(
          co_await tls->async_handshake(ssl::stream_base::server, kNoError))) {
    co_return;
  }
  auto relay = std::make_shared<tcp::socket>(tls->get_executor());
  const tcp::endpoint target(asio::ip::address_v4::loopback(), relay_port);
  if (std::get<0>(co_await relay->async_connect(target, kNoError))) co_return;
  // Each direction keeps both ends alive while it runs.
  asio::co_spawn(
      tls->get_executor(),
      [tls, relay]() -> asio::awaitable<void> {
        co_await Copy(*relay, *tls, [tls] {
          boost::system::error_code ignored;
          tls->lowest_layer().close(ignored);
        });
      },
      asio::detached);
  co_await Copy(*tls, *relay, [relay] {
    boost::system::error_code ignored;
    relay->shutdown(tcp::socket::shutdown_send, ignored);
  });
}

asio::awaitable<void> AcceptEach(tcp::acceptor& acceptor, ssl::context& context,
                                 int relay_port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoError);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto tls = std::make_shared<TlsStream>(std::move(socket), context);
    asio::co_spawn(acceptor.get_executor(), Serve(tls, relay_port),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RELAY_PORT\n", argv[0]);
    return 2;
  }
  const int relay_port = std::stoi(argv[1]);
  const qv::testing_support::TestCa ca;
  ssl::context context(ssl::context::tls_server);
  ca.ConfigureServer(context);

  asio::io_context io;
  tcp::acceptor acceptor = qv::testing_support::ListenOnLoopback(io);
  asio::co_spawn(io, AcceptEach(acceptor, context, relay_port), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer deadline(io, std::chrono::seconds(120));
  const auto stop = [&](auto...) { io.stop(); };
  signals.async_wait(stop);
  deadline.async_wait(stop);

  std::printf("tls front listening on 127.0.0.1:%d ca %s\n",
              acceptor.local_endpoint().port(), ca.ca_file().c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
