#include "harness/local_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "common/await.h"
#include "harness/http_framing.h"

namespace qv::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "{\"ok\":true}";

}  // namespace

struct LocalServer::Impl {
  // One keep-alive connection: reads requests one after another and answers
  // each in order.
  static asio::awaitable<void> Serve(LocalServer& server, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string data;
    std::array<char, 4096> chunk;
    while (true) {
      const std::optional<std::size_t> header = HeaderBlockLength(data);
      const std::size_t total =
          header ? *header +
                       ContentLength(std::string_view(data).substr(0, *header))
                 : 0;
      if (!header || data.size() < total) {
        auto read =
            co_await socket.async_read_some(asio::buffer(chunk), kAwait);
        if (std::get<0>(read)) co_return;
        data.append(chunk.data(), std::get<1>(read));
        continue;
      }
      data.erase(0, total);
      ++server.requests_;
      const std::int64_t delay = server.delay_ms_;
      if (delay > 0) {
        asio::steady_timer timer(socket.get_executor(),
                                 std::chrono::milliseconds(delay));
        co_await timer.async_wait(kAwait);
      }
      if (server.answers_++ == 0) {
        server.requests_at_first_answer_ =
            static_cast<std::int64_t>(server.requests_.load());
      }
      auto written = co_await asio::async_write(
          socket, asio::buffer(kAnswer.data(), kAnswer.size()), kAwait);
      if (std::get<0>(written)) co_return;
    }
  }

  static asio::awaitable<void> Accept(LocalServer& server,
                                      tcp::acceptor acceptor) {
    while (true) {
      auto accepted = co_await acceptor.async_accept(kAwait);
      if (std::get<0>(accepted)) {
        if (std::get<0>(accepted) == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: let some close, then go on.
        asio::steady_timer pause(acceptor.get_executor(),
                                 std::chrono::milliseconds(10));
        co_await pause.async_wait(kAwait);
        continue;
      }
      ++server.connections_;
      asio::co_spawn(acceptor.get_executor(),
                     Serve(server, std::move(std::get<1>(accepted))),
                     asio::detached);
    }
  }
};

LocalServer::LocalServer() {
  tcp::acceptor acceptor(io_.context());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_.context(), Impl::Accept(*this, std::move(acceptor)),
                 asio::detached);
  io_.Start();
}

LocalServer::~LocalServer() { io_.Stop(); }

void LocalServer::ResetCounters() {
  requests_ = 0;
  answers_ = 0;
  connections_ = 0;
  requests_at_first_answer_ = -1;
}

}  // namespace qv::bench
