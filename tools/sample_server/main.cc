// A tiny local web server for trying getquorvanel: answers every request
// with 200 and a JSON summary of it, and prints one line per request.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "common/log_line.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Runs an HTTP server on the loopback addresses, built from coroutines on a single io_context that
// main() runs on its own thread. Each listener gets an Accept() loop, which spawns a Serve()
// coroutine per connection; that one reads and answers requests in turn until the connection ends.
// SIGINT or SIGTERM stops the context, which makes run() return. This completion token makes
// awaited operations return their error code instead of throwing, so the loops decide what ends
// them.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Serve(beast::tcp_stream stream) {
  // Lives across requests, because a read may already have taken in the first bytes of the next
  // one.
  beast::flat_buffer buffer;
  while (true) {
    // A parser handles a single message, hence a new one each time round. A body over the limit
    // fails the read, which closes the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.body_limit(10 * 1024 * 1024);
    // One deadline covers both the wait for the request and the write of its answer; it is renewed
    // for each request.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, bytes] =
        co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) break;
    const auto& request = parser.get();
    const std::string_view target = request.target();
    // Without a '?', find() gives npos and the whole target is kept; "/a?b=1" gives "/a". The view
    // points into the parser, which lasts until the end of this pass.
    const std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> response{http::status::ok,
                                               request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = boost::json::serialize(
        boost::json::object{{"ok", true},
                            {"method", request.method_string()},
                            {"path", path},
                            {"bytes", request.body().size()}});
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    qv::LogLine(fmt::format("{} {} {} {} bytes", qv::ClockNow(),
                            request.method_string(), path,
                            request.body().size()));
    std::tie(ec, bytes) =
        co_await http::async_write(stream, response, kUseTuple);
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Tells the client that no more data follows; an error is of no interest, as the peer may
  // already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds the acceptor by reference, so the acceptor must outlive the coroutine; main() keeps both
// until run() has returned.
asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(),
                   Serve(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

// Each step runs only if the one before succeeded, so ec holds the first failure.
bool Open(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
          boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  unsigned short port = 3000;
  if (args.size() == 2 && args[0] == "--port") {
    const auto [end, err] =
        std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
    // The end check refuses trailing text such as "80x"; a number too large for the type, such as
    // 70000, is reported through err.
    if (err != std::errc{} || end != args[1].data() + args[1].size()) {
      fmt::print(stderr, "getquorvanel-sample-server: bad port '{}'\n",
                 args[1]);
      return 1;
    }
  } else if (!args.empty()) {
    fmt::print(stderr, "usage: getquorvanel-sample-server [--port N]\n");
    return 1;
  }

  asio::io_context io(1);
  boost::system::error_code ec;
  tcp::acceptor v4(io);
  if (!Open(v4, {asio::ip::address_v4::loopback(), port}, ec)) {
    fmt::print(
        stderr,
        "getquorvanel-sample-server: cannot listen on 127.0.0.1:{}: {}\n", port,
        ec.message());
    return 1;
  }
  // Port 0 lets the system pick one, so the real number is read back for the IPv6 listener and the
  // log line.
  port = v4.local_endpoint().port();
  // "localhost" may resolve to ::1 first; serve it too when the host has IPv6.
  tcp::acceptor v6(io);
  // Unlike the IPv4 listener, a failure here is not fatal: the server just runs without IPv6.
  const bool has_v6 = Open(v6, {asio::ip::address_v6::loopback(), port}, ec);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait(
      [&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(v4), asio::detached);
  if (has_v6) asio::co_spawn(io, Accept(v6), asio::detached);
  qv::LogLine(fmt::format("sample server listening on 127.0.0.1:{}{}", port,
                          has_v6 ? fmt::format(" and [::1]:{}", port) : ""));
  io.run();
  return 0;
}
