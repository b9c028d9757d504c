// Stand-in for the client in the load benchmark's ceiling row. Connects to
// the relay side as the client does, then answers every event at once with
// a fixed answer: no local exchange, no decoding beyond finding the id, no
// output. The load driver pushes the same events through it as through the
// client, so its figures are what the driver itself allows on this machine.
//
// A separate process rather than a thread of the driver: the relay side then
// talks to another process over loopback as it does in the tunnel row, and
// the driver's own CPU figures stay its own.
//
//   getquorvanel-standin --relay=ws://127.0.0.1:<port>/tunnel [--timeout=S]
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "common/await.h"
#include "harness/flags.h"
#include "tunnel/relay_url.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

using qv::kAwait;

// The id of an event as the driver writes it (compact JSON, an id without
// escapes); empty when there is none.
std::string_view RequestId(std::string_view message) {
  constexpr std::string_view kKey = R"("request_id":")";
  const std::size_t key = message.find(kKey);
  if (key == std::string_view::npos) return {};
  const std::size_t begin = key + kKey.size();
  const std::size_t end = message.find('"', begin);
  if (end == std::string_view::npos) return {};
  return message.substr(begin, end - begin);
}

// One session: handshake, greeting, then one answer per event until the
// driver closes the connection or goes silent. Returns the exit status.
asio::awaitable<int> Serve(const qv::tunnel::Endpoint& endpoint,
                           const tcp::endpoint& relay) {
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  const auto connected = co_await ws.next_layer().async_connect(relay, kAwait);
  if (const auto ec = std::get<0>(connected)) {
    fmt::print(stderr, "standin: connect: {}\n", ec.message());
    co_return 2;
  }
  // The lowest latency the driver can see: no Nagle delay on answers.
  ws.next_layer().set_option(tcp::no_delay(true));
  // Pings after 15 s of silence; a driver that stops answering them ends
  // the session 15 s later.
  ws.set_option(websocket::stream_base::timeout{5s, 30s, true});
  const auto upgraded =
      co_await ws.async_handshake(endpoint.host_port, endpoint.target, kAwait);
  if (const auto ec = std::get<0>(upgraded)) {
    fmt::print(stderr, "standin: handshake: {}\n", ec.message());
    co_return 2;
  }
  ws.text(true);
  beast::flat_buffer buffer;
  const auto greeted = co_await ws.async_read(buffer, kAwait);
  if (const auto ec = std::get<0>(greeted)) {
    fmt::print(stderr, "standin: no greeting: {}\n", ec.message());
    co_return 2;
  }
  buffer.consume(buffer.size());
  std::string answer;
  while (true) {
    const auto read = co_await ws.async_read(buffer, kAwait);
    // The driver closed the connection, or went silent.
    if (std::get<0>(read)) co_return 0;
    const std::string_view id = RequestId(std::string_view(
        static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (id.empty()) {
      fmt::print(stderr, "standin: an event without a request id\n");
      co_return 1;
    }
    answer = R"({"request_id":")";
    answer += id;
    answer += R"(","status_code":200,"body":"ok"})";
    buffer.consume(buffer.size());
    const auto written = co_await ws.async_write(asio::buffer(answer), kAwait);
    if (std::get<0>(written)) co_return 0;
  }
}

int Main(int argc, char** argv) {
  const qv::bench::Flags flags(argc, argv, {"relay", "timeout"});
  const auto endpoint = qv::tunnel::ParseEndpoint(flags.String("relay", ""));
  if (!endpoint || endpoint->tls) {
    fmt::print(stderr, "standin: --relay must be a ws:// URL\n");
    return 2;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(endpoint->host, ec);
  if (ec || !address.is_loopback()) {
    fmt::print(stderr, "standin: the relay must be at a loopback IP address\n");
    return 2;
  }
  const tcp::endpoint relay(
      address, static_cast<unsigned short>(std::stoi(endpoint->port)));
  asio::io_context io(1);
  int status = 3;  // stays when the time limit ends the run
  asio::co_spawn(io, Serve(*endpoint, relay),
                 [&](std::exception_ptr error, int result) {
                   status = error ? 2 : result;
                 });
  io.run_for(std::chrono::seconds(flags.Number("timeout", 900)));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "standin: {}\n", e.what());
    return 2;
  }
}
