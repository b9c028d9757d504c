#include "cli/session.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "tunnel/client.h"
#include "tunnel/replay.h"

namespace cli {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr auto kRetryDelay = 3s;
constexpr auto kReconnectPause = 2s;
constexpr std::string_view kGoodbyeWhileConnecting =
    "\r          \r\n  Goodbye!\n";
constexpr std::string_view kGoodbyeWhileListening = "\n  Goodbye!\n";

// A queue of capacity 1: a value sent while one waits is dropped.
using Queue = net::experimental::channel<void(boost::system::error_code)>;

// Hands SIGINT and SIGTERM to `sigCh` for as long as the loop runs.
net::awaitable<void> ForwardSignals(net::signal_set& signals, Queue& sigCh) {
  while (true) {
    const auto ec = std::get<0>(co_await signals.async_wait(kAwait));
    if (ec == net::error::operation_aborted) co_return;
    sigCh.try_send(boost::system::error_code());
  }
}

net::awaitable<void> WaitFor(Queue& queue) {
  co_await queue.async_receive(kAwait);
}

// Ends a Connect in progress as soon as a signal comes.
net::awaitable<void> CancelOnSignal(Queue& sigCh, tunnel::Canceller& cancel) {
  co_await WaitFor(sigCh);
  cancel.Cancel();
}

net::awaitable<void> Pause(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(kAwait);
}

class SessionLoop {
 public:
  SessionLoop(const ListenSettings& settings, const display::Printer& printer,
              tunnel::ReplayEngine& engine)
      : settings_(settings), printer_(printer), engine_(engine) {}

  net::awaitable<void> Run() {
    const auto executor = co_await net::this_coro::executor;
    net::signal_set signals(executor, SIGINT, SIGTERM);
    Queue sigCh(executor, 1);
    net::co_spawn(executor, ForwardSignals(signals, sigCh), net::detached);

    while (true) {
      // Connecting: a signal, also one already waiting, ends the attempt at
      // once.
      tunnel::Canceller cancel;
      auto connected = co_await (
          tunnel::Connect(settings_.server_endpoint, settings_.api_key,
                          settings_.port, engine_, cancel) ||
          CancelOnSignal(sigCh, cancel));
      if (connected.index() == 1) {
        display::WriteOut(kGoodbyeWhileConnecting);
        break;
      }
      auto& client = std::get<0>(connected);
      if (!client) {
        printer_.Error("Connection failed: " + client.error().message());
        printer_.Info("Retrying in 3 seconds...");
        const auto waited = co_await (Pause(kRetryDelay) || WaitFor(sigCh));
        if (waited.index() == 1) {
          display::WriteOut(kGoodbyeWhileConnecting);
          break;
        }
        continue;
      }
      if (!co_await Listening(*client, sigCh)) break;
    }
    signals.cancel();
  }

 private:
  // Runs one session; false once a signal stopped the program.
  net::awaitable<bool> Listening(const std::shared_ptr<tunnel::Client>& client,
                                 Queue& sigCh) {
    const bool localhostOK = co_await isPortOpen(settings_.port);
    printer_.Banner(client->TunnelURL, settings_.port, client->Anonymous,
                    !localhostOK);
    client->OnEvent = [&printer = printer_](const tunnel::Message& msg,
                                            int status,
                                            std::int64_t latency_ms) {
      printer.Event(msg.EventType, msg.Method, status, latency_ms);
    };
    const auto executor = co_await net::this_coro::executor;
    auto done = std::make_shared<Queue>(executor, 1);
    net::co_spawn(
        executor,
        [client, done]() -> net::awaitable<void> {
          (void)co_await client->Listen();
          done->try_send(boost::system::error_code());
        },
        net::detached);

    const auto ended = co_await (WaitFor(sigCh) || WaitFor(*done));
    client->Close();
    if (ended.index() == 0) {
      display::WriteOut(kGoodbyeWhileListening);
      co_return false;
    }
    // Listen only ever ends with a failure of the connection.
    printer_.Disconnected();
    co_await Pause(kReconnectPause);
    co_return true;
  }

  const ListenSettings& settings_;
  const display::Printer& printer_;
  tunnel::ReplayEngine& engine_;
};

}  // namespace

net::awaitable<bool> isPortOpen(int port) {
  const auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver resolver(executor);
  net::ip::tcp::socket socket(executor);
  net::steady_timer deadline(executor, 2s);

  auto attempt = [&]() -> net::awaitable<bool> {
    const std::string service = std::to_string(port);
    const auto resolved =
        co_await resolver.async_resolve("localhost", service, kAwait);
    if (std::get<0>(resolved)) co_return false;
    const auto connected =
        co_await net::async_connect(socket, std::get<1>(resolved), kAwait);
    co_return !std::get<0>(connected);
  };
  const auto outcome =
      co_await (attempt() || deadline.async_wait(net::use_awaitable));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

void run(const ListenSettings& settings, const display::Printer& printer) {
  tunnel::RaiseOpenFileLimit();
  net::io_context io(1);
  // Declared after io: exchanges still in flight at the stop are abandoned
  // before the io_context goes away.
  tunnel::ReplayEngine engine;
  SessionLoop loop(settings, printer, engine);
  net::co_spawn(io, loop.Run(), [&io](std::exception_ptr) { io.stop(); });
  io.run();
}

}  // namespace cli
