#include "local/internal/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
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

std::shared_ptr<LocalConnection> LocalConnectionPool::Take(
    const std::string& origin) {
  const auto found = idle_.find(origin);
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
  auto& stack = idle_[connection->origin];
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
  auto& stack = idle_[connection->origin];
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

// Where `server` may be: localhost is loopback (the address that answered
// last time first), an address is itself, and a name is looked up now, so
// that a container that moved is found again.
net::awaitable<Result<std::vector<tcp::endpoint>>>
LocalConnectionPool::Addresses(const LocalServer& server,
                               const std::string& origin, Deadline& deadline) {
  const auto port = static_cast<unsigned short>(server.port);
  if (IsDefaultHost(server)) {
    const tcp::endpoint v4(net::ip::address_v4::loopback(), port);
    const tcp::endpoint v6(net::ip::address_v6::loopback(), port);
    if (ipv4_first_[origin]) co_return std::vector{v4, v6};
    co_return std::vector{v6, v4};
  }
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(server.host, ec);
  if (!ec) co_return std::vector{tcp::endpoint(address, port)};
  const auto lookup = std::make_shared<tcp::resolver>(executor_);
  deadline.GuardLookup(lookup);
  auto [lookup_ec, found] = co_await lookup->async_resolve(
      server.host, std::to_string(server.port),
      tcp::resolver::numeric_service, kAwait);
  deadline.GuardLookup({});
  lookup_ec = deadline.Explain(lookup_ec);
  const std::string context = "looking up " + server.host;
  if (lookup_ec == beast::error::timeout) {
    co_return std::unexpected(
        Error::Coded(Errc::kTimedOut, context, "timed out"));
  }
  if (lookup_ec) co_return std::unexpected(Error::FromCode(context, lookup_ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  co_return endpoints;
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

net::awaitable<Result<void>> LocalConnectionPool::StartTls(
    LocalConnection& connection, const LocalServer& server,
    Deadline& deadline) {
  if (!co_await AwaitHandshakeSlot(deadline)) {
    co_return std::unexpected(Error::Coded(
        Errc::kTimedOut, "TLS handshake with " + connection.where,
        "timed out"));
  }
  // The slot goes back however the handshake ends, the frame's destruction
  // with the io_context included.
  const std::unique_ptr<LocalConnectionPool, void (*)(LocalConnectionPool*)>
      slot(this, [](LocalConnectionPool* pool) { pool->ReleaseHandshakeSlot(); });
  if (!tls_) {
    auto made = LocalTls::Make({});
    if (!made) co_return std::unexpected(made.error());
    tls_ = std::move(*made);
  }
  auto layer = TlsLayer::Start(tls_, connection.socket.native_handle(), server,
                               connection.origin);
  if (!layer) co_return std::unexpected(layer.error());
  connection.tls = std::move(*layer);
  const TlsLayer::Progress done = co_await DriveTls(
      connection, deadline, [](TlsLayer& tls) { return tls.Handshake(); });
  if (done.ec == beast::error::timeout) {
    co_return std::unexpected(Error::Coded(
        Errc::kTimedOut, "TLS handshake with " + connection.where,
        "timed out"));
  }
  if (done.ec) {
    co_return std::unexpected(
        connection.tls->HandshakeFailure(done.ec, connection.where));
  }
  co_return Result<void>{};
}

net::awaitable<Result<std::shared_ptr<LocalConnection>>>
LocalConnectionPool::Open(const LocalServer& server, Deadline& deadline) {
  const auto keep_alive = shared_from_this();
  const std::string origin = OriginUrl(server);
  const std::string where = HostField(server);
  const std::string context = "connecting to " + where;
  while (true) {
    auto addresses = co_await Addresses(server, origin, deadline);
    if (!addresses) co_return std::unexpected(addresses.error());
    std::string causes;
    bool out_of_descriptors = false;
    for (const tcp::endpoint& endpoint : *addresses) {
      auto connection = std::make_shared<LocalConnection>(executor_);
      connection->origin = origin;
      connection->where = where;
      if (deadline.expired()) {
        co_return std::unexpected(
            Error::Coded(Errc::kTimedOut, context, "timed out"));
      }
      deadline.Guard(connection);
      const auto ec = deadline.Explain(std::get<0>(
          co_await connection->socket.async_connect(endpoint, kAwait)));
      deadline.Guard({});
      if (!ec) {
        if (IsDefaultHost(server))
          ipv4_first_[origin] = endpoint.address().is_v4();
        boost::system::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        // Answers are read as far as they have come, without waiting.
        connection->socket.non_blocking(true, ignored);
        if (server.https) {
          deadline.Guard(connection);
          auto secured = co_await StartTls(*connection, server, deadline);
          deadline.Guard({});
          if (!secured) {
            Close(*connection);
            co_return std::unexpected(std::move(secured.error()));
          }
        }
        co_return connection;
      }
      if (ec == beast::error::timeout) {
        co_return std::unexpected(
            Error::Coded(Errc::kTimedOut, context, "timed out"));
      }
      if (IsOutOfDescriptors(ec)) {
        out_of_descriptors = true;
        break;
      }
      if (!causes.empty()) causes += ", ";
      const std::string address = endpoint.address().to_string();
      causes += (endpoint.address().is_v6() ? "[" + address + "]" : address) +
                ": " + ec.message();
    }
    if (!out_of_descriptors)
      co_return std::unexpected(Error::Failure(context, causes));
    // Idle connections hold descriptors too; then wait for exchanges in
    // flight to end and free theirs.
    CloseAllIdle();
    const auto now = Clock::now();
    if (now + kDescriptorRetry >= deadline.at()) {
      co_return std::unexpected(Error::Failure(
          context, "no free file descriptor within the time limit"));
    }
    net::steady_timer pause(executor_, kDescriptorRetry);
    co_await pause.async_wait(kAwait);
  }
}

struct Deadline::State {
  explicit State(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  std::weak_ptr<LocalConnection> guarded;
  std::weak_ptr<tcp::resolver> lookup;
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
        if (const auto lookup = state->lookup.lock()) lookup->cancel();
      });
}

Deadline::~Deadline() {
  state_->guarded.reset();
  state_->lookup.reset();
  state_->timer.cancel();
}

void Deadline::Guard(std::weak_ptr<LocalConnection> connection) {
  state_->guarded = std::move(connection);
}

void Deadline::GuardLookup(std::weak_ptr<tcp::resolver> lookup) {
  state_->lookup = std::move(lookup);
}

bool Deadline::expired() const { return state_->expired; }

boost::system::error_code Deadline::Explain(
    const boost::system::error_code& ec) const {
  if (ec && state_->expired) return beast::error::timeout;
  return ec;
}

}  // namespace qv::local
