#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/exchange_recorder.h"
#include "common/error.h"
#include "display/output.h"
#include "local/exchange_watcher.h"
#include "tunnel/client.h"
#include "tunnel/connection.h"

namespace qv::cli {

/// Opens one session; `cancel` ends the attempt from outside. The
/// production one is tunnel::Connect with the listen settings.
using ConnectFunction = std::function<boost::asio::awaitable<
    Result<std::shared_ptr<tunnel::Client>>>(tunnel::Canceller& cancel)>;

/// Whether the local server takes connections on `port` (IsPortOpen).
using PortCheck = std::function<boost::asio::awaitable<bool>(int port)>;

/// The loop's waits. The printed texts do not follow them ("Retrying in 3
/// seconds..."): only tests shorten them.
struct SessionLoopOptions {
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(3);
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(2);
  // How long a stop waits for a cancelled Connect to wind down.
  std::chrono::steady_clock::duration connect_grace =
      std::chrono::milliseconds(200);
};

/// Keeps one tunnel session open at a time: connects, shows the banner,
/// retries a failed attempt after `retry_delay`, reconnects `reconnect_pause`
/// after a lost session, and stops with a goodbye on SIGINT or SIGTERM, which
/// it takes over from the moment it is made until it is destroyed.
///
/// Everything runs on the executor's one thread. `output` and the functions
/// must outlive the loop; the loop must outlive the io_context's run (a
/// session's tasks refer to it).
class SessionLoop {
 public:
  SessionLoop(boost::asio::any_io_executor executor, int port,
              ConnectFunction connect, PortCheck is_port_open,
              const display::Output& output, SessionLoopOptions options = {});
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  /// Names the local server in each banner and session line as `url` and
  /// `address` (when it is not http://localhost:PORT), with a warning when
  /// its TLS certificate goes unchecked. Call before Run.
  void NameLocalServer(std::string url, std::string address,
                       bool tls_unchecked);
  /// Shows each session's exchanges to `watcher` (the inspector), whose page
  /// the banner names with `url`. Call before Run.
  void Inspect(std::shared_ptr<local::ExchangeWatcher> watcher,
               std::string url);

  /// Checks each event's signature with `check` on arrival, and shows the
  /// verdict on its line. Call before Run.
  void CheckSignatures(tunnel::Client::SignatureCheck check) {
    check_signature_ = std::move(check);
  }

  /// Runs sessions until a signal stops the loop.
  boost::asio::awaitable<void> Run();

  /// Stops the loop as `signal` would have (the reader of standard output
  /// went away, say).
  void RequestStop(int signal);

  /// The stop left a Connect behind that could not be ended (a host-name
  /// lookup runs on): nothing may wait for it.
  bool abandoned_attempt() const { return abandoned_attempt_; }

  /// A handler threw out of the event loop (an allocation failure inside a
  /// read, say): the operation it belonged to is gone, and with it the task
  /// that waited for it. The attempt or session in progress ends as failed,
  /// so the loop retries or reconnects instead of waiting for good.
  void FailCurrentSession(std::string_view what);

 private:
  // One Connect, shared by the loop and the task that runs it.
  struct Attempt {
    tunnel::Canceller cancel;
    std::optional<Result<std::shared_ptr<tunnel::Client>>> result;
  };

  void WaitForSignal();
  boost::asio::awaitable<void> Sleep(
      std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<bool> Session();
  boost::asio::awaitable<bool> RetryAfter(const Error& failure);
  boost::asio::awaitable<bool> Listening(
      std::shared_ptr<tunnel::Client> client);
  bool Stop(display::StopPoint where) const;
  void ShowEvent(const tunnel::Message& msg, const local::Delivery& delivery,
                 const std::optional<SignatureVerdict>& signature,
                 std::uint64_t ticket) const;

  const int port_;
  const ConnectFunction connect_;
  const PortCheck is_port_open_;
  const display::Output& output_;
  const SessionLoopOptions options_;
  std::shared_ptr<local::ExchangeWatcher> watcher_;  // none: no inspector
  // Keeps the requests in flight for an output that shows them; the
  // sessions' watcher then, in front of the inspector.
  std::shared_ptr<ExchangeRecorder> recorder_;
  std::string inspect_url_;
  std::string local_url_;      // empty: http://localhost:PORT
  std::string local_address_;  // empty: localhost:PORT
  bool local_tls_unchecked_ = false;
  tunnel::Client::SignatureCheck check_signature_;  // none: no secret set
  boost::asio::signal_set signals_;
  // The timer the loop sleeps on; whatever it waits for cancels it.
  boost::asio::steady_timer wake_;
  std::optional<int> pending_signal_;        // a signal not yet acted on
  tunnel::Canceller* connecting_ = nullptr;  // the Connect in progress, if any
  bool abandoned_attempt_ = false;           // a stop left a Connect running

  // The current attempt and session, for FailCurrentSession.
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<std::optional<Error>> done_;
};

}  // namespace qv::cli
