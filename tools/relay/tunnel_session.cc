#include "relay/tunnel_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay/random_id.h"

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

TunnelSession::TunnelSession(WebSocket ws, std::string token, TunnelRegistry& registry)
    : ws_(std::move(ws)), token_(std::move(token)), registry_(registry) {
  ws_.text(true);
}

asio::awaitable<void> TunnelSession::Run(std::string greeting) {
  const auto self = shared_from_this();
  registry_.Add(token_, self);
  Send(std::move(greeting));
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, bytes] = co_await ws_.async_read(buffer, kUseTuple);
    if (ec) break;
    if (ws_.got_text()) OnMessage(beast::buffers_to_string(buffer.data()));
    buffer.consume(bytes);
  }
  Shutdown();
}

asio::awaitable<Reply> TunnelSession::Forward(
    const Request& request, std::string path,
    std::chrono::steady_clock::duration timeout) {
  const auto self = shared_from_this();
  if (closed_) co_return Reply{502, ErrorBody("the tunnel client is gone")};
  auto request_id = RandomHex(16);
  if (!request_id) co_return Reply{500, ErrorBody(request_id.error().message())};

  Pending pending{asio::steady_timer(ws_.get_executor()), std::nullopt};
  pending_[*request_id] = &pending;
  // Unregisters on every way out, including the frame's destruction.
  struct Unregister {
    std::unordered_map<std::string, Pending*>& map;
    const std::string& id;
    ~Unregister() { map.erase(id); }
  } unregister{pending_, *request_id};

  Send(BuildEventMessage(*request_id, request, path));
  pending.timer.expires_after(timeout);
  if (!pending.reply) co_await pending.timer.async_wait(kUseTuple);
  if (pending.reply) co_return std::move(*pending.reply);
  co_return Reply{504, ErrorBody("the tunnel client did not answer in time")};
}

void TunnelSession::Send(std::string text) {
  if (closed_) return;
  outbox_.push_back(std::move(text));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(ws_.get_executor(), WriteQueued(), asio::detached);
}

asio::awaitable<void> TunnelSession::WriteQueued() {
  const auto self = shared_from_this();
  while (!outbox_.empty() && !closed_) {
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(outbox_.front()), kUseTuple);
    if (ec) {
      // The read loop sees the closed socket and shuts the session down.
      beast::get_lowest_layer(ws_).close();
      break;
    }
    outbox_.pop_front();
  }
  outbox_.clear();
  writing_ = false;
}

void TunnelSession::OnMessage(std::string_view text) {
  auto answer = ParseClientReply(text);
  if (!answer) return;  // control messages and noise
  const auto it = pending_.find(answer->request_id);
  if (it == pending_.end()) return;  // late or unknown: nobody waits
  if (it->second->reply) return;     // answered twice: the first one counts
  it->second->reply = std::move(answer->reply);
  it->second->timer.cancel();
}

void TunnelSession::Shutdown() {
  if (closed_) return;
  closed_ = true;
  registry_.Remove(token_);
  for (auto& [id, pending] : pending_) {
    if (pending->reply) continue;
    pending->reply = Reply{502, ErrorBody("the tunnel client disconnected")};
    pending->timer.cancel();
  }
}

}  // namespace relay
