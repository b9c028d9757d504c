// Entry of the development relay: options, API keys, one listening socket,
// one thread; SIGINT and SIGTERM end it with status 0.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <string_view>
#include <vector>

#include "relay/http_front.h"
#include "relay/log.h"
#include "relay/options.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = qv::relay::ParseOptions(args);
  if (!options) {
    fmt::print(stderr, "getquorvanel-relay: {}\n\n{}",
               options.error().message(), qv::relay::UsageText());
    return 1;
  }
  if (options->help) {
    fmt::print("{}", qv::relay::UsageText());
    return 0;
  }
  // Stays empty without a keys file, and also for a file with no keys; check_keys below tells the
  // two apart.
  std::unordered_set<std::string> keys;
  if (options->api_keys_file) {
    auto loaded = qv::relay::LoadApiKeys(*options->api_keys_file);
    if (!loaded) {
      fmt::print(stderr, "getquorvanel-relay: {}\n", loaded.error().message());
      return 1;
    }
    keys = std::move(*loaded);
  }

  // Only this thread runs handlers, so sessions and the registry work without locks.
  boost::asio::io_context io(1);
  // Read before the options are moved into the front in the next statement.
  const bool check_keys = options->api_keys_file.has_value();
  qv::relay::HttpFront front(io, std::move(*options), std::move(keys),
                             check_keys);
  // Binding comes before the accept loop is started, so a port in use ends the program with status
  // 1.
  const auto bound = front.Listen();
  if (!bound) {
    fmt::print(stderr, "getquorvanel-relay: {}\n", bound.error().message());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes run() return without waiting for open connections to finish.
  signals.async_wait(
      [&io](const boost::system::error_code&, int) { io.stop(); });
  // Only queued here; nothing is accepted until io.run() below.
  boost::asio::co_spawn(io, front.AcceptLoop(), boost::asio::detached);

  qv::LogLine(
      fmt::format("relay listening on {}", qv::relay::FormatEndpoint(*bound)));
  io.run();
  qv::LogLine("relay stopped");
  return 0;
}
