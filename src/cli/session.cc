#include "cli/session.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "tunnel/client.h"
#include "tunnel/endpoint.h"
#include "tunnel/local_http_client.h"

namespace cli {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr auto kRetryDelay = 3s;
constexpr auto kReconnectPause = 2s;
// How long a stop waits for a cancelled Connect to wind down.
constexpr auto kConnectGrace = 200ms;
constexpr std::string_view kGoodbyeWhileConnecting =
    "\r          \r\n  Goodbye!\n";
constexpr std::string_view kGoodbyeWhileListening = "\n  Goodbye!\n";


std::string Describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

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

// Gives large blocks (a message of up to 32 MiB and its copies) pages of
// their own, handed back to the system when freed. By default glibc raises
// that threshold after the first large block is freed, and then keeps up to
// twice as much in its heap for good.
void ReturnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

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
    while (running) {
      // Whatever a session throws (an allocation failure among others) ends
      // it like any failure: the error line, then the usual retry.
      std::optional<Error> failure;
      try {
        running = co_await Session();
      } catch (const std::exception& e) {
        failure = Error{"unexpected failure", e.what()};
      }
      connecting_ = nullptr;
      if (failure) running = co_await RetryAfter(*failure);
    }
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
    // Connect runs as a task of its own, so that a signal is acted on at
    // once even while it waits for something that cannot be cancelled (a
    // host-name lookup).
    auto attempt = std::make_shared<Attempt>();
    attempt_ = attempt;
    connecting_ = &attempt->cancel;
    const auto executor = co_await net::this_coro::executor;
    net::co_spawn(
        executor,
        [this, attempt]() -> net::awaitable<void> {
          attempt->result = co_await tunnel::Connect(
              settings_.server_endpoint, settings_.api_key, settings_.port,
              local_, attempt->cancel);
        },
        [attempt, &wake = wake_](std::exception_ptr thrown) {
          if (thrown) {
            attempt->result = std::unexpected(
                Error{"unexpected failure", Describe(thrown)});
          }
          wake.cancel();
        });
    while (!sigCh_ && !attempt->result)
      co_await Sleep(std::chrono::steady_clock::time_point::max());
    connecting_ = nullptr;
    if (sigCh_) {
      const bool stopped = Stop(kGoodbyeWhileConnecting);
      // Closing what is open ends most attempts at once; give them a moment
      // to end cleanly. A lookup that still runs is left behind.
      const auto grace = std::chrono::steady_clock::now() + kConnectGrace;
      while (!attempt->result && std::chrono::steady_clock::now() < grace)
        co_await Sleep(grace);
      abandoned_attempt_ = !attempt->result;
      co_return stopped;
    }
    if (!*attempt->result) co_return co_await RetryAfter(attempt->result->error());
    co_return co_await Listening(**attempt->result);
  }

  // Reports a failed attempt and waits to retry; false once a signal has
  // stopped the loop.
  net::awaitable<bool> RetryAfter(const Error& failure) {
    printer_.Error("Connection failed: " + failure.message());
    printer_.Info("Retrying in 3 seconds...");
    const auto retry_at = std::chrono::steady_clock::now() + kRetryDelay;
    while (!sigCh_ && std::chrono::steady_clock::now() < retry_at)
      co_await Sleep(retry_at);
    if (sigCh_) co_return Stop(kGoodbyeWhileConnecting);
    co_return true;
  }

  net::awaitable<bool> Listening(std::shared_ptr<tunnel::Client> client) {
    // However this ends, the session's connection is closed.
    const std::unique_ptr<tunnel::Client, void (*)(tunnel::Client*)> closer(
        client.get(), [](tunnel::Client* c) { c->Close(); });
    const bool localhostOK = co_await isPortOpen(settings_.port);
    printer_.Banner(client->TunnelURL, settings_.port, client->Anonymous,
                    !localhostOK);
    client->OnEvent = [&printer = printer_](const tunnel::Message& msg,
                                            int status,
                                            std::int64_t latency_ms) {
      printer.Event(msg.EventType, msg.Method, status, latency_ms);
    };
    auto done = std::make_shared<std::optional<Error>>();
    done_ = done;
    // The executor is read first: GCC 12 mishandles temporaries (the lambda)
    // in an expression that holds a co_await.
    const auto executor = co_await net::this_coro::executor;
    // The loop outlives every Listen: it closes the client first.
    net::co_spawn(
        executor,
        [client, done]() -> net::awaitable<void> {
          *done = co_await client->Listen();
        },
        [done, &wake = wake_](std::exception_ptr thrown) {
          if (thrown) *done = Error{"reading from the relay", Describe(thrown)};
          wake.cancel();
        });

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

  // One Connect, shared by the loop and the task that runs it.
  struct Attempt {
    tunnel::Canceller cancel;
    std::optional<Result<std::shared_ptr<tunnel::Client>>> result;
  };

  const ListenSettings& settings_;
  const display::Printer& printer_;
  const std::shared_ptr<tunnel::LocalHttp> local_;
  net::signal_set signals_;
  net::steady_timer wake_;
  std::optional<int> sigCh_;                 // a signal not yet acted on
  tunnel::Canceller* connecting_ = nullptr;  // the Connect in progress, if any
  bool abandoned_attempt_ = false;  // a stop left a Connect running

  // The current attempt and session, for FailCurrentSession.
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<std::optional<Error>> done_;

 public:
  /// The stop left a Connect behind that could not be ended (a host-name
  /// lookup runs on): nothing may wait for it.
  bool abandoned_attempt() const { return abandoned_attempt_; }

  /// A handler threw out of the event loop (an allocation failure inside a
  /// read, say): the operation it belonged to is gone, and with it the task
  /// that waited for it. The attempt or session in progress ends as failed,
  /// so the loop retries or reconnects instead of waiting for good.
  void FailCurrentSession(std::string_view what) {
    const Error failure{"unexpected failure", std::string(what)};
    if (attempt_ && !attempt_->result) attempt_->result = std::unexpected(failure);
    if (done_ && !*done_) *done_ = failure;
    wake_.cancel();
  }
};

}  // namespace

bool SendsKeyUnencrypted(const ListenSettings& settings) {
  if (settings.api_key.empty()) return false;
  const auto endpoint = tunnel::ParseEndpoint(settings.server_endpoint);
  return endpoint && !endpoint->tls && !tunnel::IsLoopbackHost(endpoint->host);
}

net::awaitable<bool> isPortOpen(int port) {
  return tunnel::IsLocalPortOpen(port, 2s);
}

bool run(const ListenSettings& settings, const display::Printer& printer) {
  RaiseOpenFileLimit();
  ReturnLargeBlocksWhenFreed();
  if (SendsKeyUnencrypted(settings)) {
    printer.Info(
        "Your API key travels unencrypted: the relay URL is ws://, not wss://");
  }
  net::io_context io(1);
  bool stopped_by_signal = true;
  {
    SessionLoop loop(
        io.get_executor(), settings, printer,
        std::make_shared<tunnel::LocalHttpClient>(io.get_executor()));
    net::co_spawn(io, loop.Run(), [&](std::exception_ptr thrown) {
      // Nothing should reach this; if something does, say so, never a
      // silent exit 0.
      if (thrown) {
        printer.Error("Stopped: " + Describe(thrown));
        stopped_by_signal = false;
      }
      io.stop();
    });
    while (true) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        loop.FailCurrentSession(e.what());
      } catch (...) {
        loop.FailCurrentSession("unknown exception");
      }
      io.restart();
    }
    if (loop.abandoned_attempt()) {
      // Tearing the loop down would wait for the lookup thread; the goodbye
      // is written (straight to the descriptor) and nothing else needs
      // saving.
      std::_Exit(0);
    }
  }
  // The goodbye is written, and the loop's signal set, now gone, restored
  // the default actions: a later SIGINT or SIGTERM (a second Ctrl+C, or the
  // copy that npx forwards of the terminal's) would kill the process on its
  // way out, with a status other than 0. Any thread may take it (Asio's
  // resolver thread does not block signals), so ignore them process-wide.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  return stopped_by_signal;
}

}  // namespace cli
