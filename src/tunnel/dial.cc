/*
 * Turns a relay URL into an open connection in steps that each can fail: parse the URL, pick a
 * proxy, build the connection, open it. The time limit starts only with the last step. Timer and
 * canceller both stop an attempt by closing the connection, and the code after the open decides
 * which cause to report.
 */
#include "tunnel/dial.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>

namespace qv::tunnel {
namespace {

namespace net = boost::asio;

// Opens `conn`, closing it when `limit` passes or `cancel` comes first.
net::awaitable<Result<std::shared_ptr<Connection>>> OpenWithin(
    std::shared_ptr<WebSocketConnection> conn, const Endpoint& endpoint,
    const std::optional<Proxy>& proxy,
    std::chrono::steady_clock::duration limit, Canceller& cancel) {
  struct Outcome {
    bool done = false;
    bool timed_out = false;
  };
  // Shared with the timer's handler, which can still run after this coroutine has returned.
  auto outcome = std::make_shared<Outcome>();
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  const std::weak_ptr<WebSocketConnection> weak = conn;
  timer.async_wait([outcome, weak](boost::system::error_code ec) {
    // Cancelling sets `ec`, but a timer that expired just before has its handler queued without an
    // error; `done` stops that one from closing a connection already handed over.
    if (ec || outcome->done) return;
    outcome->timed_out = true;
    if (auto c = weak.lock()) c->Close();
  });
  cancel.OnCancel([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  Result<void> opened = co_await conn->Open(endpoint, proxy);
  outcome->done = true;
  timer.cancel();
  cancel.Clear();
  // Checked before `opened`, so the caller sees the timeout or cancellation rather than whatever
  // error the closed socket gave.
  if (outcome->timed_out) {
    co_return std::unexpected(Error::Coded(Errc::kTimedOut, "timed out"));
  }
  if (cancel.cancelled()) {
    co_return std::unexpected(Error::Coded(Errc::kCancelled, "cancelled"));
  }
  if (!opened) {
    conn->Close();
    co_return std::unexpected(opened.error());
  }
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace

net::awaitable<Result<std::shared_ptr<Connection>>> Dial(
    std::string_view url, const ProxyEnvironment& proxies,
    std::chrono::steady_clock::duration limit, Canceller& cancel,
    std::chrono::steady_clock::duration liveness) {
  const auto endpoint = ParseEndpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // An empty optional inside a successful result means a direct connection.
  const auto proxy = SelectProxy(*endpoint, proxies);
  if (!proxy) co_return std::unexpected(proxy.error());
  const auto executor = co_await net::this_coro::executor;
  auto conn = MakeWebSocketConnection(executor, *endpoint, liveness);
  if (!conn) co_return std::unexpected(conn.error());
  // Named, not a temporary: GCC 12 mishandles temporaries in co_await
  // expressions.
  std::shared_ptr<WebSocketConnection> opening = std::move(*conn);
  co_return co_await OpenWithin(std::move(opening), *endpoint, *proxy, limit,
                                cancel);
}

}  // namespace qv::tunnel
