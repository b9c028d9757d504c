#include "cli/session.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "tunnel/client.h"
#include "tunnel/local_http_client.h"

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

// Lifts the soft limit on open files to the hard limit, so that many local
// exchanges can be in flight at once.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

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
              const display::Printer& printer,
              std::shared_ptr<tunnel::LocalHttp> local)
      : settings_(settings),
        printer_(printer),
        local_(std::move(local)),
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
                                 settings_.port, local_, cancel);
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
  const std::shared_ptr<tunnel::LocalHttp> local_;
  net::signal_set signals_;
  net::steady_timer wake_;
  std::optional<int> sigCh_;                 // a signal not yet acted on
  tunnel::Canceller* connecting_ = nullptr;  // the Connect in progress, if any
};

}  // namespace

net::awaitable<bool> isPortOpen(int port) {
  return tunnel::IsLocalPortOpen(port, 2s);
}

void run(const ListenSettings& settings, const display::Printer& printer) {
  RaiseOpenFileLimit();
  net::io_context io(1);
  {
    SessionLoop loop(
        io.get_executor(), settings, printer,
        std::make_shared<tunnel::LocalHttpClient>(io.get_executor()));
    net::co_spawn(io, loop.Run(), [&io](std::exception_ptr) { io.stop(); });
    io.run();
  }
  // The goodbye is written, and the loop's signal set, now gone, restored
  // the default actions: a later SIGINT or SIGTERM (a second Ctrl+C, or the
  // copy that npx forwards of the terminal's) would kill the process on its
  // way out, with a status other than 0. Any thread may take it (Asio's
  // resolver thread does not block signals), so ignore them process-wide.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

}  // namespace cli
