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
// (an answer nobody asked for, the rest of an earlier one) and the server has
// not closed it. One non-blocking peek, no wait.
bool IsClean(LocalConnection& connection) {
  char byte = 0;
  const ssize_t got = ::recv(connection.socket.native_handle(), &byte, 1,
                             MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

LocalConnectionPool::LocalConnectionPool(net::any_io_executor executor,
                                         Clock::duration idle_limit)
    : executor_(std::move(executor)),
      idle_limit_(idle_limit),
      sweep_(executor_) {}

LocalConnectionPool::~LocalConnectionPool() { CloseAllIdle(); }

std::shared_ptr<LocalConnection> LocalConnectionPool::Take(int port) {
  const auto found = idle_.find(port);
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
  auto& stack = idle_[connection->port];
  if (stack.size() >= kMaxIdlePerPort) Drop(stack.front());
  connection->idle = true;
  ++connection->stay;
  connection->idle_since = Clock::now();
  stack.push_back(std::move(connection));
  ArmSweep();
}

std::size_t LocalConnectionPool::idle_count() const {
  std::size_t count = 0;
  for (const auto& [port, stack] : idle_) count += stack.size();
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
  auto& stack = idle_[connection->port];
  const auto found = std::find(stack.begin(), stack.end(), connection);
  if (found != stack.end()) stack.erase(found);
  connection->idle = false;
  connection->watched = false;
  Close(*connection);
}

void LocalConnectionPool::CloseAllIdle() {
  for (auto& [port, stack] : idle_) {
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
  for (auto& [port, stack] : idle_) {
    while (!stack.empty() && stack.front()->idle_since + idle_limit_ <= now)
      Drop(stack.front());
    for (const auto& connection : stack) {
      if (connection->idle_since + kWatchDelay > now) break;
      if (!connection->watched) Watch(connection);
    }
  }
  ArmSweep();
}

net::awaitable<Result<std::shared_ptr<LocalConnection>>>
LocalConnectionPool::Open(int port, Deadline& deadline) {
  const auto keep_alive = shared_from_this();
  const std::string context = "connecting to localhost:" + std::to_string(port);
  while (true) {
    const bool ipv4_first = ipv4_first_[port];
    std::string causes;
    bool out_of_descriptors = false;
    for (const bool ipv4 : {ipv4_first, !ipv4_first}) {
      const tcp::endpoint endpoint(
          ipv4 ? net::ip::address(net::ip::address_v4::loopback())
               : net::ip::address(net::ip::address_v6::loopback()),
          static_cast<unsigned short>(port));
      auto connection = std::make_shared<LocalConnection>(executor_);
      connection->port = port;
      if (deadline.expired()) {
        co_return std::unexpected(
            Error::Coded(Errc::kTimedOut, context, "timed out"));
      }
      deadline.Guard(connection);
      const auto ec = deadline.Explain(std::get<0>(
          co_await connection->socket.async_connect(endpoint, kAwait)));
      deadline.Guard({});
      if (!ec) {
        ipv4_first_[port] = ipv4;
        boost::system::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        // Answers are read as far as they have come, without waiting.
        connection->socket.non_blocking(true, ignored);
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
      causes += (ipv4 ? "127.0.0.1: " : "[::1]: ") + ec.message();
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
