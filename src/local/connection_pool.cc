#include "local/internal/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/await.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

// How often an exchange that found no free descriptor looks again.
constexpr auto kDescriptorRetry = std::chrono::milliseconds(20);

void Close(LocalConnection& connection) {
  boost::system::error_code ignored;
  connection.socket.close(ignored);
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Whether an idle connection can carry a request: no byte waits to be read
// (an answer nobody asked for, the rest of an earlier one, TLS records) and
// the server has not closed it. One non-blocking peek, no wait.
bool IsClean(LocalConnection& connection) {
  if (connection.tls && connection.tls->HasPending()) return false;
  char byte = 0;
  const ssize_t got = ::recv(connection.socket.native_handle(), &byte, 1,
                             MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

LocalConnectionPool::LocalConnectionPool(net::any_io_executor executor,
                                         Clock::duration idle_limit,
                                         std::shared_ptr<LocalTls> tls)
    : executor_(std::move(executor)),
      idle_limit_(idle_limit),
      tls_(std::move(tls)),
      sweep_(executor_) {}

LocalConnectionPool::~LocalConnectionPool() { CloseAllIdle(); }

std::shared_ptr<LocalOrigin> LocalConnectionPool::OriginOf(
    const LocalServer& server) {
  if (last_origin_ && server.port == last_server_.port &&
      server.https == last_server_.https && server.host == last_server_.host)
    return last_origin_;
  std::string key = OriginUrl(server);
  auto& origin = origins_[key];
  if (!origin) {
    origin = std::make_shared<LocalOrigin>(
        LocalOrigin{.key = std::move(key), .where = HostField(server)});
  }
  last_server_ = server;
  last_origin_ = origin;
  return origin;
}

std::shared_ptr<LocalConnection> LocalConnectionPool::Take(
    const LocalOrigin& origin) {
  const auto found = idle_.find(origin.key);
  if (found == idle_.end()) return nullptr;
  auto& stack = found->second;
  while (!stack.empty()) {
    std::shared_ptr<LocalConnection> connection = std::move(stack.back());
    stack.pop_back();
    connection->idle = false;
    if (std::exchange(connection->watched, false)) {
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);  // ends the idle watch
    }
    if (IsClean(*connection)) return connection;
    Close(*connection);
  }
  return nullptr;
}

void LocalConnectionPool::Put(std::shared_ptr<LocalConnection> connection) {
  auto& stack = idle_[connection->origin->key];
  if (stack.size() >= kMaxIdlePerOrigin) Drop(stack.front());
  connection->idle = true;
  ++connection->stay;
  connection->idle_since = Clock::now();
  stack.push_back(std::move(connection));
  ArmSweep();
}

std::size_t LocalConnectionPool::idle_count() const {
  std::size_t count = 0;
  for (const auto& [origin, stack] : idle_) count += stack.size();
  return count;
}

// An idle connection becomes readable only when the server closed it or sent
// something no request asked for: either way it cannot carry a request.
void LocalConnectionPool::Watch(
    const std::shared_ptr<LocalConnection>& connection) {
  connection->watched = true;
  connection->socket.async_wait(
      net::socket_base::wait_read,
      [pool = weak_from_this(), connection,
       stay = connection->stay](const boost::system::error_code&) {
        const auto owner = pool.lock();
        if (owner && connection->idle && connection->stay == stay)
          owner->Drop(connection);
      });
}

void LocalConnectionPool::Drop(std::shared_ptr<LocalConnection> connection) {
  auto& stack = idle_[connection->origin->key];
  const auto found = std::find(stack.begin(), stack.end(), connection);
  if (found != stack.end()) stack.erase(found);
  connection->idle = false;
  connection->watched = false;
  Close(*connection);
}

void LocalConnectionPool::CloseAllIdle() {
  for (auto& [origin, stack] : idle_) {
    for (const auto& connection : stack) {
      connection->idle = false;
      Close(*connection);
    }
    stack.clear();
  }
}

// One timer for the whole pool, every kWatchDelay while it holds idle
// connections: it starts watching the ones idle that long and closes the
// ones idle for `idle_limit_`. Stacks grow at the back, so the oldest are at
// their front.
void LocalConnectionPool::ArmSweep() {
  if (sweep_armed_ || idle_count() == 0) return;
  sweep_armed_ = true;
  sweep_.expires_after(kWatchDelay);
  sweep_.async_wait([pool = weak_from_this()](boost::system::error_code ec) {
    const auto owner = pool.lock();
    if (!owner) return;
    owner->sweep_armed_ = false;
    if (!ec) owner->Sweep();
  });
}

void LocalConnectionPool::Sweep() {
  const auto now = Clock::now();
  for (auto& [origin, stack] : idle_) {
    while (!stack.empty() && stack.front()->idle_since + idle_limit_ <= now)
      Drop(stack.front());
    for (const auto& connection : stack) {
      if (connection->idle_since + kWatchDelay > now) break;
      if (!connection->watched) Watch(connection);
    }
  }
  ArmSweep();
}

namespace {

// The `index`th address to try for `server`: localhost is loopback (the
// address that answered last time first, as it was when the attempt began:
// other exchanges may learn it meanwhile), an address is itself, a name is
// what its lookup found. None past the last.
std::optional<tcp::endpoint> AddressToTry(const LocalServer& server,
                                          bool ipv4_first,
                                          const std::vector<tcp::endpoint>& found,
                                          std::size_t index) {
  const auto port = static_cast<unsigned short>(server.port);
  if (IsDefaultHost(server)) {
    if (index > 1) return std::nullopt;
    const bool ipv4 = (index == 0) == ipv4_first;
    return ipv4 ? tcp::endpoint(net::ip::address_v4::loopback(), port)
                : tcp::endpoint(net::ip::address_v6::loopback(), port);
  }
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(server.host, ec);
  if (!ec) {
    if (index > 0) return std::nullopt;
    return tcp::endpoint(address, port);
  }
  if (index >= found.size()) return std::nullopt;
  return found[index];
}

bool NeedsLookUp(const LocalServer& server) {
  boost::system::error_code ec;
  net::ip::make_address(server.host, ec);
  return ec && !IsDefaultHost(server);
}

}  // namespace

// A name is looked up for each new connection, so that a container that
// moved is found again. The lookup has a timer of its own at the deadline:
// only connections to a name need one.
net::awaitable<bool> LocalConnectionPool::LookUp(
    const LocalServer& server, const Deadline& deadline,
    std::vector<tcp::endpoint>& addresses, std::unique_ptr<Error>& failure) {
  const auto lookup = std::make_shared<tcp::resolver>(executor_);
  const auto limit = std::make_shared<net::steady_timer>(executor_, deadline.at());
  limit->async_wait([weak = std::weak_ptr(lookup)](boost::system::error_code ec) {
    if (const auto pending = weak.lock(); pending && !ec) pending->cancel();
  });
  auto [ec, found] = co_await lookup->async_resolve(
      server.host, std::to_string(server.port),
      tcp::resolver::numeric_service, kAwait);
  limit->cancel();
  const std::string context = "looking up " + server.host;
  if (ec && Clock::now() >= deadline.at()) {
    failure = std::make_unique<Error>(Error::Coded(Errc::kTimedOut, context, "timed out"));
    co_return false;
  }
  if (ec) {
    failure = std::make_unique<Error>(Error::FromCode(context, ec));
    co_return false;
  }
  for (const auto& entry : found) addresses.push_back(entry.endpoint());
  co_return true;
}

net::awaitable<bool> LocalConnectionPool::AwaitHandshakeSlot(
    const Deadline& deadline) {
  while (handshakes_ >= kMaxHandshakes) {
    const auto wake = std::make_shared<net::steady_timer>(executor_, deadline.at());
    handshake_waiters_.push_back(wake);
    co_await wake->async_wait(kAwait);
    if (Clock::now() >= deadline.at()) {
      // A wake-up this one can no longer use goes on to the next.
      if (handshakes_ < kMaxHandshakes) WakeNextForHandshake();
      co_return false;
    }
  }
  ++handshakes_;
  co_return true;
}

void LocalConnectionPool::ReleaseHandshakeSlot() {
  --handshakes_;
  WakeNextForHandshake();
}

void LocalConnectionPool::WakeNextForHandshake() {
  while (!handshake_waiters_.empty()) {
    const auto next = handshake_waiters_.front().lock();
    handshake_waiters_.pop_front();
    if (next) {
      next->cancel();
      return;
    }
  }
}

net::awaitable<bool> LocalConnectionPool::StartTls(
    LocalConnection& connection, const LocalServer& server, Deadline& deadline,
    std::unique_ptr<Error>& failure) {
  if (!co_await AwaitHandshakeSlot(deadline)) {
    failure = std::make_unique<Error>(
        Error::Coded(Errc::kTimedOut,
                     "TLS handshake with " + connection.origin->where,
                     "timed out"));
    co_return false;
  }
  // The slot goes back however the handshake ends, the frame's destruction
  // with the io_context included.
  const std::unique_ptr<LocalConnectionPool, void (*)(LocalConnectionPool*)>
      slot(this, [](LocalConnectionPool* pool) { pool->ReleaseHandshakeSlot(); });
  if (!tls_) {
    auto made = LocalTls::Make({});
    if (!made) {
      failure = std::make_unique<Error>(std::move(made.error()));
      co_return false;
    }
    tls_ = std::move(*made);
  }
  auto layer = TlsLayer::Start(tls_, connection.socket.native_handle(), server,
                               connection.origin->key);
  if (!layer) {
    failure = std::make_unique<Error>(std::move(layer.error()));
    co_return false;
  }
  connection.tls = std::move(*layer);
  const TlsLayer::Progress done = co_await DriveTls(
      connection, deadline, [](TlsLayer& tls) { return tls.Handshake(); });
  if (done.ec == beast::error::timeout) {
    failure = std::make_unique<Error>(
        Error::Coded(Errc::kTimedOut,
                     "TLS handshake with " + connection.origin->where,
                     "timed out"));
    co_return false;
  }
  if (done.ec) {
    failure = std::make_unique<Error>(
        connection.tls->HandshakeFailure(done.ec, connection.origin->where));
    co_return false;
  }
  co_return true;
}

net::awaitable<Result<std::shared_ptr<LocalConnection>>>
LocalConnectionPool::Open(const LocalServer& server, Deadline& deadline) {
  const auto keep_alive = shared_from_this();
  // Lives as long as the pool, which this coroutine keeps alive.
  LocalOrigin* const origin = OriginOf(server).get();
  const auto timed_out = [origin] {
    return std::unexpected(Error::Coded(
        Errc::kTimedOut, "connecting to " + origin->where, "timed out"));
  };
  // One failure for every step, made only when one fails: the coroutine's
  // frame holds all its locals at once, and thousands of connections may be
  // opening together.
  std::unique_ptr<Error> failure;
  while (true) {
    std::vector<tcp::endpoint> found;  // a name's addresses
    if (NeedsLookUp(server) &&
        !co_await LookUp(server, deadline, found, failure)) {
      co_return std::unexpected(std::move(*failure));
    }
    std::string causes;
    bool out_of_descriptors = false;
    const bool ipv4_first = origin->ipv4_first;
    for (std::size_t index = 0;; ++index) {
      const std::optional<tcp::endpoint> next =
          AddressToTry(server, ipv4_first, found, index);
      if (!next) break;
      const tcp::endpoint& endpoint = *next;
      auto connection = std::make_shared<LocalConnection>(executor_);
      connection->origin = OriginOf(server);
      if (deadline.expired()) co_return timed_out();
      deadline.Guard(connection);
      const auto ec = deadline.Explain(std::get<0>(
          co_await connection->socket.async_connect(endpoint, kAwait)));
      deadline.Guard({});
      if (!ec) {
        if (IsDefaultHost(server))
          origin->ipv4_first = endpoint.address().is_v4();
        boost::system::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        // Answers are read as far as they have come, without waiting.
        connection->socket.non_blocking(true, ignored);
        if (server.https) {
          deadline.Guard(connection);
          const bool secured =
              co_await StartTls(*connection, server, deadline, failure);
          deadline.Guard({});
          if (!secured) {
            Close(*connection);
            co_return std::unexpected(std::move(*failure));
          }
        }
        co_return connection;
      }
      if (ec == beast::error::timeout) co_return timed_out();
      if (IsOutOfDescriptors(ec)) {
        out_of_descriptors = true;
        break;
      }
      if (!causes.empty()) causes += ", ";
      const std::string address = endpoint.address().to_string();
      causes += (endpoint.address().is_v6() ? "[" + address + "]" : address) +
                ": " + ec.message();
    }
    if (!out_of_descriptors) {
      co_return std::unexpected(
          Error::Failure("connecting to " + origin->where, causes));
    }
    // Idle connections hold descriptors too; then wait for exchanges in
    // flight to end and free theirs.
    CloseAllIdle();
    const auto now = Clock::now();
    if (now + kDescriptorRetry >= deadline.at()) {
      co_return std::unexpected(
          Error::Failure("connecting to " + origin->where,
                         "no free file descriptor within the time limit"));
    }
    net::steady_timer pause(executor_, kDescriptorRetry);
    co_await pause.async_wait(kAwait);
  }
}

struct Deadline::State {
  explicit State(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  std::weak_ptr<LocalConnection> guarded;
  bool expired = false;
};

Deadline::Deadline(const net::any_io_executor& executor, Clock::time_point at)
    : state_(std::make_shared<State>(executor)), at_(at) {
  state_->timer.expires_at(at);
  state_->timer.async_wait(
      [state = state_](const boost::system::error_code& ec) {
        if (ec) return;
        state->expired = true;
        if (const auto connection = state->guarded.lock()) {
          boost::system::error_code ignored;
          connection->socket.cancel(ignored);
        }
      });
}

Deadline::~Deadline() {
  state_->guarded.reset();
  state_->timer.cancel();
}

void Deadline::Guard(std::weak_ptr<LocalConnection> connection) {
  state_->guarded = std::move(connection);
}


bool Deadline::expired() const { return state_->expired; }

boost::system::error_code Deadline::Explain(
    const boost::system::error_code& ec) const {
  if (ec && state_->expired) return beast::error::timeout;
  return ec;
}

}  // namespace qv::local
