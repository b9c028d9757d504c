#include "cli/session.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

net::awaitable<void> Pause(std::chrono::steady_clock::duration duration) {
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, duration);
  co_await timer.async_wait(kAwait);
}

/// Keeps one tunnel session open at a time. Everything here runs on the
/// loop's one thread, so the two queues are plain values: `sigCh_` holds at
/// most one signal (a second one is dropped), and each session's `done`
/// holds the result of its Listen. Whatever fills one cancels `wake_`, the
/// timer the loop sleeps on, so that the loop looks again.
class SessionLoop {
 public:
  SessionLoop(net::any_io_executor executor, const ListenSettings& settings,
              const display::Printer& printer, tunnel::ReplayEngine& engine)
      : settings_(settings),
        printer_(printer),
        engine_(engine),
        signals_(executor, SIGINT, SIGTERM),
        wake_(executor) {}

  net::awaitable<void> Run() {
    WaitForSignal();
    // Not `while (co_await ...)`: GCC 12 miscompiles co_await in a loop
    // condition.
    bool running = true;
    while (running) running = co_await Session();
    signals_.cancel();
  }

 private:
  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  void WaitForSignal() {
    signals_.async_wait([this](boost::system::error_code ec, int signo) {
      if (ec) return;
      if (!sigCh_) sigCh_ = signo;
      if (connecting_) connecting_->Cancel();
      wake_.cancel();
      WaitForSignal();
    });
  }

  // Sleeps until `deadline` or until something fills a queue.
  net::awaitable<void> Sleep(std::chrono::steady_clock::time_point deadline) {
    wake_.expires_at(deadline);
    co_await wake_.async_wait(kAwait);
  }

  // Connects and runs one session; false once a signal has stopped the loop.
  net::awaitable<bool> Session() {
    // A signal, also one that came during the last pause, ends the attempt
    // at once, without waiting for the greeting.
    if (sigCh_) co_return Stop(kGoodbyeWhileConnecting);
    tunnel::Canceller cancel;
    connecting_ = &cancel;
    auto client =
        co_await tunnel::Connect(settings_.server_endpoint, settings_.api_key,
                                 settings_.port, engine_, cancel);
    connecting_ = nullptr;
    if (sigCh_) co_return Stop(kGoodbyeWhileConnecting);
    if (!client) {
      printer_.Error("Connection failed: " + client.error().message());
      printer_.Info("Retrying in 3 seconds...");
      const auto retry_at = std::chrono::steady_clock::now() + kRetryDelay;
      while (!sigCh_ && std::chrono::steady_clock::now() < retry_at)
        co_await Sleep(retry_at);
      if (sigCh_) co_return Stop(kGoodbyeWhileConnecting);
      co_return true;
    }
    co_return co_await Listening(*client);
  }

  net::awaitable<bool> Listening(std::shared_ptr<tunnel::Client> client) {
    const bool localhostOK = co_await isPortOpen(settings_.port);
    printer_.Banner(client->TunnelURL, settings_.port, client->Anonymous,
                    !localhostOK);
    client->OnEvent = [&printer = printer_](const tunnel::Message& msg,
                                            int status,
                                            std::int64_t latency_ms) {
      printer.Event(msg.EventType, msg.Method, status, latency_ms);
    };
    auto done = std::make_shared<std::optional<Error>>();
    // The executor is read first: GCC 12 mishandles temporaries (the lambda)
    // in an expression that holds a co_await.
    const auto executor = co_await net::this_coro::executor;
    net::co_spawn(
        executor,
        [client, done, &wake = wake_]() -> net::awaitable<void> {
          *done = co_await client->Listen();
          wake.cancel();  // the loop outlives every Listen: it closes the
                          // client first
        },
        net::detached);

    while (!sigCh_ && !*done)
      co_await Sleep(std::chrono::steady_clock::time_point::max());
    client->Close();
    if (sigCh_) co_return Stop(kGoodbyeWhileListening);
    // Listen only ever ends with a failure of the connection.
    printer_.Disconnected();
    co_await Pause(kReconnectPause);
    co_return true;
  }

  bool Stop(std::string_view goodbye) const {
    display::WriteOut(goodbye);
    return false;
  }

  const ListenSettings& settings_;
  const display::Printer& printer_;
  tunnel::ReplayEngine& engine_;
  net::signal_set signals_;
  net::steady_timer wake_;
  std::optional<int> sigCh_;                 // a signal not yet acted on
  tunnel::Canceller* connecting_ = nullptr;  // the Connect in progress, if any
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
  auto connect = attempt();
  auto time_out = deadline.async_wait(net::use_awaitable);
  const auto outcome = co_await (std::move(connect) || std::move(time_out));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

void run(const ListenSettings& settings, const display::Printer& printer) {
  tunnel::RaiseOpenFileLimit();
  net::io_context io(1);
  // Declared after io: exchanges still in flight at the stop are abandoned
  // before the io_context goes away.
  tunnel::ReplayEngine engine;
  SessionLoop loop(io.get_executor(), settings, printer, engine);
  net::co_spawn(io, loop.Run(), [&io](std::exception_ptr) { io.stop(); });
  io.run();
}

}  // namespace cli
