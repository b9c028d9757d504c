#pragma once

// Internal to the local HTTP client: Asio's socket appears here because
// only its own .cc files include this header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/await.h"
#include "common/error.h"
#include "local/internal/tls_layer.h"
#include "local/local_server.h"
#include "local/local_tls.h"

namespace qv::local {

/// What the connections to one origin share: its key in the pool, the
/// address failure texts name, and which loopback address answered last.
struct LocalOrigin {
  std::string key;    // OriginUrl of the server
  std::string where;  // its HostField
  bool ipv4_first = false;
};

/// One connection to the local server, kept open between requests.
struct LocalConnection {
  explicit LocalConnection(const boost::asio::any_io_executor& executor)
      : socket(executor) {}

  boost::asio::ip::tcp::socket socket;  // non-blocking once connected
  std::unique_ptr<TlsLayer> tls;        // over `socket`, for https servers
  std::shared_ptr<LocalOrigin> origin;  // where it goes
  // While pooled: since when, whether a wait for the server closing it is
  // pending, and which stay in the pool this is, so that a late wake-up from
  // an earlier stay is told apart.
  bool idle = false;
  bool watched = false;
  std::uint64_t stay = 0;
  std::chrono::steady_clock::time_point idle_since;
};

/// The one timer of an exchange, over all of it: when its time comes, the
/// operation in progress on the connection it guards is cancelled, and the
/// exchange fails every later one at once. What the timer's handler touches
/// is shared with it, so the exchange may end before the handler runs.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, Clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// The connection whose operations the deadline cancels; a connection
  /// handed back to the pool is guarded no longer.
  void Guard(std::weak_ptr<LocalConnection> connection);
  bool expired() const;
  Clock::time_point at() const { return at_; }
  /// The failure of an operation: a timeout once the deadline has passed
  /// (it cancelled the operation), else `ec`.
  boost::system::error_code Explain(const boost::system::error_code& ec) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  const Clock::time_point at_;
};

/// Opens connections to the local server and keeps idle ones, per origin,
/// last in first out. "localhost" is never looked up: ::1 and 127.0.0.1 are
/// tried in turn, the one that answered first next time; another host name
/// is looked up for each new connection, its addresses tried in turn. An
/// https server's connections are TLS from the start (see LocalTls). A
/// connection idle for kWatchDelay is watched, and dropped as soon as the
/// server closes it (or sends anything); Take looks once more, without
/// blocking, so that a request never goes out on a connection that holds a
/// byte nobody asked for or that the server has closed. Idle connections are
/// closed after `idle_limit`. Single-threaded: everything runs on the
/// executor's one thread. Owned by a shared_ptr; pending waits hold only a
/// weak one.
class LocalConnectionPool
    : public std::enable_shared_from_this<LocalConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxIdlePerOrigin = 1024;
  /// TLS handshakes in progress at once: each holds OpenSSL's record and
  /// handshake buffers (some 50 KiB) until it ends, so thousands of events
  /// arriving together would otherwise hold them all at once. The rest wait
  /// their turn, within their deadline.
  static constexpr std::size_t kMaxHandshakes = 32;
  static constexpr std::chrono::seconds kWatchDelay{1};

  /// `tls`: for https servers; null makes one that trusts the system's CAs
  /// when the first is reached.
  LocalConnectionPool(boost::asio::any_io_executor executor,
                      Clock::duration idle_limit,
                      std::shared_ptr<LocalTls> tls = nullptr);
  ~LocalConnectionPool();  // closes the idle connections
  LocalConnectionPool(const LocalConnectionPool&) = delete;
  LocalConnectionPool& operator=(const LocalConnectionPool&) = delete;

  /// The pool's record of `server`'s origin, made on first use.
  std::shared_ptr<LocalOrigin> OriginOf(const LocalServer& server);
  /// The most recently pooled connection to `origin` that is still clean (no
  /// unread byte, not closed by the server), or null. Unclean ones are
  /// closed on the way.
  std::shared_ptr<LocalConnection> Take(const LocalOrigin& origin);
  /// Keeps a connection whose last answer was read whole.
  void Put(std::shared_ptr<LocalConnection> connection);
  /// A new connection to `server` (TLS set up when it is https), by
  /// `deadline`. When no file descriptor is free it closes the idle
  /// connections and waits for one within the deadline instead of failing at
  /// once.
  boost::asio::awaitable<Result<std::shared_ptr<LocalConnection>>> Open(
      const LocalServer& server, Deadline& deadline);
  std::size_t idle_count() const;

 private:
  void Watch(const std::shared_ptr<LocalConnection>& connection);
  // By value: callers pass elements of the deque it erases from.
  void Drop(std::shared_ptr<LocalConnection> connection);
  void CloseAllIdle();
  void ArmSweep();
  void Sweep();
  // Each says false and fills `failure` when it fails.
  boost::asio::awaitable<bool> LookUp(
      const LocalServer& server, const Deadline& deadline,
      std::vector<boost::asio::ip::tcp::endpoint>& addresses,
      std::unique_ptr<Error>& failure);
  boost::asio::awaitable<bool> StartTls(LocalConnection& connection,
                                        const LocalServer& server,
                                        Deadline& deadline,
                                        std::unique_ptr<Error>& failure);
  /// Waits for a handshake slot by `deadline`; false when it passed first.
  boost::asio::awaitable<bool> AwaitHandshakeSlot(const Deadline& deadline);
  /// A handshake ended: the first exchange still waiting goes next.
  void ReleaseHandshakeSlot();
  void WakeNextForHandshake();

  boost::asio::any_io_executor executor_;
  const Clock::duration idle_limit_;
  std::shared_ptr<LocalTls> tls_;
  std::size_t handshakes_ = 0;  // in progress
  // Exchanges waiting for a handshake slot, first come first served; each
  // timer is cancelled to wake it, or expires at its deadline.
  std::deque<std::weak_ptr<boost::asio::steady_timer>> handshake_waiters_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<LocalConnection>>>
      idle_;
  std::unordered_map<std::string, std::shared_ptr<LocalOrigin>> origins_;
  // The last server asked for and its origin: every event of a run asks
  // for the same one.
  LocalServer last_server_;
  std::shared_ptr<LocalOrigin> last_origin_;
  boost::asio::steady_timer sweep_;
  bool sweep_armed_ = false;
};

/// Calls `step` (a TlsLayer call) until it has done something or failed,
/// waiting on the connection's socket for what it wants, by `deadline`,
/// which must guard the connection meanwhile.
template <class Step>
boost::asio::awaitable<TlsLayer::Progress> DriveTls(LocalConnection& connection,
                                                    Deadline& deadline,
                                                    Step step) {
  using boost::asio::socket_base;
  while (true) {
    if (deadline.expired()) {
      co_return TlsLayer::Progress{
          .ec = deadline.Explain(boost::asio::error::operation_aborted)};
    }
    TlsLayer::Progress progress = step(*connection.tls);
    if (progress.want == TlsLayer::Want::kNothing) co_return progress;
    // OpenSSL read or wrote until the socket refused, so readiness comes
    // as a new event.
    const auto [ec] = co_await connection.socket.async_wait(
        progress.want == TlsLayer::Want::kRead ? socket_base::wait_read
                                               : socket_base::wait_write,
        kAwait);
    if (ec) co_return TlsLayer::Progress{.ec = deadline.Explain(ec)};
  }
}

}  // namespace qv::local
