#include "cli/session.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>

namespace cli {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

net::awaitable<bool> isPortOpen(int port) {
  const auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver resolver(executor);
  net::ip::tcp::socket socket(executor);
  net::steady_timer deadline(executor, 2s);

  auto attempt = [&]() -> net::awaitable<bool> {
    const auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        "localhost", std::to_string(port),
        net::as_tuple(net::use_awaitable));
    if (resolve_error) co_return false;
    const auto [connect_error, endpoint] = co_await net::async_connect(
        socket, endpoints, net::as_tuple(net::use_awaitable));
    co_return !connect_error;
  };
  const auto outcome =
      co_await (attempt() || deadline.async_wait(net::use_awaitable));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

void run(const ListenSettings& settings, const display::Printer& printer) {
  (void)settings;
  printer.Info("listen is not available yet");
}

}  // namespace cli
