#include "cli/session_loop.h"

#include <boost/asio.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include "cli/shown_event.h"
#include "common/await.h"
#include "common/exception_error.h"

namespace qv::cli {
namespace net = boost::asio;

namespace {

net::awaitable<void> Pause(std::chrono::steady_clock::duration duration) {
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, duration);
  co_await timer.async_wait(kAwait);
}

}  // namespace

// Everything here runs on the loop's one thread, so the two queues are plain
// values: `pending_signal_` holds at most one signal (a second one is dropped),
// and each session's `done` holds the result of its Listen. Whatever fills one
// cancels `wake_`, so that the loop looks again.
SessionLoop::SessionLoop(net::any_io_executor executor, int port,
                         ConnectFunction connect, PortCheck is_port_open,
                         const display::Output& output,
                         SessionLoopOptions options)
    : port_(port),
      connect_(std::move(connect)),
      is_port_open_(std::move(is_port_open)),
      output_(output),
      options_(options),
      signals_(executor, SIGINT, SIGTERM),
      wake_(executor) {
  if (output_.shows_exchanges())
    recorder_ = std::make_shared<ExchangeRecorder>();
}

void SessionLoop::NameLocalServer(std::string url, std::string address,
                                  bool tls_unchecked) {
  local_url_ = std::move(url);
  local_address_ = std::move(address);
  local_tls_unchecked_ = tls_unchecked;
}

void SessionLoop::Inspect(std::shared_ptr<local::ExchangeWatcher> watcher,
                          std::string url) {
  if (recorder_) recorder_ = std::make_shared<ExchangeRecorder>(watcher);
  watcher_ = std::move(watcher);
  inspect_url_ = std::move(url);
}

net::awaitable<void> SessionLoop::Run() {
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
      failure = Error::Failure("unexpected failure", e.what());
    }
    connecting_ = nullptr;
    if (failure) running = co_await RetryAfter(*failure);
  }
  signals_.cancel();
}

void SessionLoop::FailCurrentSession(std::string_view what) {
  const Error failure{"unexpected failure", std::string(what)};
  if (attempt_ && !attempt_->result)
    attempt_->result = std::unexpected(failure);
  if (done_ && !*done_) *done_ = failure;
  wake_.cancel();
}

// From here on SIGINT and SIGTERM no longer end the process by themselves.
void SessionLoop::WaitForSignal() {
  signals_.async_wait([this](boost::system::error_code ec, int signo) {
    if (ec) return;
    RequestStop(signo);
    WaitForSignal();
  });
}

void SessionLoop::RequestStop(int signal) {
  if (!pending_signal_) pending_signal_ = signal;
  if (connecting_) connecting_->Cancel();
  wake_.cancel();
}

// Sleeps until `deadline` or until something fills a queue.
net::awaitable<void> SessionLoop::Sleep(
    std::chrono::steady_clock::time_point deadline) {
  wake_.expires_at(deadline);
  co_await wake_.async_wait(kAwait);
}

// Connects and runs one session; false once a signal has stopped the loop.
net::awaitable<bool> SessionLoop::Session() {
  // A signal, also one that came during the last pause, ends the attempt at
  // once, without waiting for the greeting.
  if (pending_signal_) co_return Stop(display::StopPoint::kConnecting);
  // Connect runs as a task of its own, so that a signal is acted on at once
  // even while it waits for something that cannot be cancelled (a host-name
  // lookup).
  auto attempt = std::make_shared<Attempt>();
  attempt_ = attempt;
  connecting_ = &attempt->cancel;
  const auto executor = co_await net::this_coro::executor;
  net::co_spawn(
      executor,
      [this, attempt]() -> net::awaitable<void> {
        attempt->result = co_await connect_(attempt->cancel);
      },
      [attempt, &wake = wake_](std::exception_ptr thrown) {
        if (thrown) {
          attempt->result =
              std::unexpected(ExceptionError("unexpected failure", thrown));
        }
        wake.cancel();
      });
  while (!pending_signal_ && !attempt->result)
    co_await Sleep(std::chrono::steady_clock::time_point::max());
  connecting_ = nullptr;
  if (pending_signal_) {
    const bool stopped = Stop(display::StopPoint::kConnecting);
    // Closing what is open ends most attempts at once; give them a moment to
    // end cleanly. A lookup that still runs is left behind.
    const auto grace =
        std::chrono::steady_clock::now() + options_.connect_grace;
    while (!attempt->result && std::chrono::steady_clock::now() < grace)
      co_await Sleep(grace);
    abandoned_attempt_ = !attempt->result;
    co_return stopped;
  }
  if (!*attempt->result)
    co_return co_await RetryAfter(attempt->result->error());
  co_return co_await Listening(**attempt->result);
}

// Reports a failed attempt and waits to retry; false once a signal has
// stopped the loop.
net::awaitable<bool> SessionLoop::RetryAfter(const Error& failure) {
  output_.ConnectFailed(failure.message(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            options_.retry_delay));
  const auto retry_at = std::chrono::steady_clock::now() + options_.retry_delay;
  while (!pending_signal_ && std::chrono::steady_clock::now() < retry_at)
    co_await Sleep(retry_at);
  if (pending_signal_) co_return Stop(display::StopPoint::kConnecting);
  co_return true;
}

net::awaitable<bool> SessionLoop::Listening(
    std::shared_ptr<tunnel::Client> client) {
  // However this ends, the session's connection is closed.
  const std::unique_ptr<tunnel::Client, void (*)(tunnel::Client*)> closer(
      client.get(), [](tunnel::Client* c) { c->Close(); });
  const bool local_server_up = co_await is_port_open_(port_);
  output_.SessionOpened({.tunnel_url = client->tunnel_url,
                         .port = port_,
                         .local = {.url = local_url_,
                                   .address = local_address_,
                                   .tls_unchecked = local_tls_unchecked_},
                         .anonymous = client->anonymous,
                         .local_server_up = local_server_up,
                         .inspect_url = inspect_url_});
  if (recorder_) {
    client->watcher = recorder_;
  } else {
    client->watcher = watcher_;
  }
  client->check_signature = check_signature_;
  // Events of a finished session still report here: the loop outlives the
  // io_context's run.
  client->on_event = [this](const tunnel::Message& msg,
                            const local::Delivery& delivery,
                            const std::optional<SignatureVerdict>& signature,
                            std::uint64_t ticket) {
    ShowEvent(msg, delivery, signature, ticket);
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
        if (thrown) *done = ExceptionError("reading from the relay", thrown);
        wake.cancel();
      });

  while (!pending_signal_ && !*done)
    co_await Sleep(std::chrono::steady_clock::time_point::max());
  client->Close();
  if (pending_signal_) co_return Stop(display::StopPoint::kListening);
  // Listen only ever ends with a failure of the connection.
  output_.Disconnected(done->has_value() ? (*done)->message() : "",
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           options_.reconnect_pause));
  co_await Pause(options_.reconnect_pause);
  co_return true;
}

bool SessionLoop::Stop(display::StopPoint where) const {
  output_.Stopped(*pending_signal_, where);
  return false;
}

void SessionLoop::ShowEvent(const tunnel::Message& msg,
                            const local::Delivery& delivery,
                            const std::optional<SignatureVerdict>& signature,
                            std::uint64_t ticket) const {
  if (!recorder_) {
    ShowRelayed(output_, msg, delivery, signature, std::nullopt, nullptr);
    return;
  }
  const std::optional<SentRequest> sent = recorder_->Take(ticket);
  ShowRelayed(
      output_, msg, delivery, signature,
      sent ? std::optional<std::uint64_t>(ticket) : recorder_->IdForUnsent(),
      sent ? &*sent : nullptr);
}

}  // namespace qv::cli
