#include "relay/tunnel_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <exception>
#include <tuple>

#include "relay/random_id.h"

namespace qv::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Events go out in frames of this size, each with its own write deadline:
// a slow link only has to take 64 KiB per write timeout, while a client
// that stopped reading is noticed within one write timeout.
constexpr std::size_t kWritePiece = 64 * 1024;

long WholeSeconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

TunnelSession::TunnelSession(WebSocket ws, std::string token,
                             TunnelRegistry& registry, SessionLimits limits)
    : ws_(std::move(ws)),
      token_(std::move(token)),
      registry_(registry),
      limits_(limits),
      outbox_(limits.max_queued_bytes),
      write_deadline_(ws_.get_executor()) {
  ws_.text(true);
}

asio::awaitable<std::string> TunnelSession::Run(std::string greeting) {
  const auto self = shared_from_this();
  registry_.Add(token_, self);
  Send(std::move(greeting));
  beast::flat_buffer buffer;
  try {
    while (!closed_) {
      auto [ec, bytes] = co_await ws_.async_read(buffer, kUseTuple);
      if (ec == beast::error::timeout)
        drop_reason_ = "the tunnel client went silent";
      if (ec) break;
      if (ws_.got_text()) OnMessage(beast::buffers_to_string(buffer.data()));
      buffer.consume(bytes);
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the waiting senders still get an answer.
    Drop(fmt::format("the relay failed: {}", e.what()));
  }
  Shutdown(drop_reason_.empty() ? "the tunnel client disconnected"
                                : drop_reason_);
  co_return drop_reason_;
}

asio::awaitable<Reply> TunnelSession::Forward(
    const Request& request, std::string path,
    std::chrono::steady_clock::duration timeout) {
  const auto self = shared_from_this();
  if (closed_) co_return Reply{502, ErrorBody("the tunnel client is gone")};
  auto request_id = RandomHex(16);
  if (!request_id)
    co_return Reply{500, ErrorBody(request_id.error().message())};
  std::string event = BuildEventMessage(*request_id, request, path);
  if (event.size() > limits_.max_queued_bytes) {
    // Too big for any client, however fast: this sender's problem alone.
    co_return Reply{
        502,
        ErrorBody("the event is larger than the relay's send queue limit")};
  }

  Pending pending{asio::steady_timer(ws_.get_executor()), std::nullopt};
  pending_[*request_id] = &pending;
  // Unregisters on every way out, including the frame's destruction.
  struct Unregister {
    std::unordered_map<std::string, Pending*>& map;
    const std::string& id;
    ~Unregister() { map.erase(id); }
  } unregister{pending_, *request_id};

  Send(std::move(event));  // may drop the session, which answers `pending`
  pending.timer.expires_after(timeout);
  if (!pending.reply) co_await pending.timer.async_wait(kUseTuple);
  if (pending.reply) co_return std::move(*pending.reply);
  co_return Reply{504, ErrorBody("the tunnel client did not answer in time")};
}

void TunnelSession::Send(std::string text) {
  if (closed_) return;
  switch (outbox_.Push(std::move(text))) {
    case WriteQueue::PushResult::kStartWriter:
      asio::co_spawn(ws_.get_executor(), WriteQueued(), asio::detached);
      break;
    case WriteQueue::PushResult::kOverLimit:
      Drop(
          fmt::format("the tunnel client is not reading: over {} MiB of events "
                      "waiting for it",
                      limits_.max_queued_bytes / (1024 * 1024)));
      break;
    case WriteQueue::PushResult::kQueued:
    case WriteQueue::PushResult::kClosed:
      break;
  }
}

asio::awaitable<void> TunnelSession::WriteQueued() {
  const auto self = shared_from_this();
  const WriteQueue::WriteFn write = [this](const std::string& message) {
    return WriteInPieces(message);
  };
  const boost::system::error_code ec = co_await outbox_.Drain(write);
  write_deadline_.cancel();
  // Also the way out after Drop() closed the socket under the write.
  if (ec)
    Drop(fmt::format("writing to the tunnel client failed: {}", ec.message()));
}

asio::awaitable<boost::system::error_code> TunnelSession::WriteInPieces(
    const std::string& message) {
  boost::system::error_code ec;
  std::size_t offset = 0;
  do {
    const std::size_t size = std::min(kWritePiece, message.size() - offset);
    const bool last = offset + size == message.size();
    ArmWriteDeadline();
    const asio::const_buffer piece =
        asio::buffer(message.data() + offset, size);
    std::tie(ec, std::ignore) =
        co_await ws_.async_write_some(last, piece, kUseTuple);
    ++write_generation_;
    offset += size;
  } while (!ec && offset < message.size());
  co_return ec;
}

void TunnelSession::ArmWriteDeadline() {
  write_deadline_.expires_after(limits_.write_timeout);
  write_deadline_.async_wait(
      [self = shared_from_this(),
       generation = write_generation_](const boost::system::error_code& ec) {
        if (ec || generation != self->write_generation_) return;
        self->Drop(fmt::format("the tunnel client took no data for {} s",
                               WholeSeconds(self->limits_.write_timeout)));
      });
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

void TunnelSession::Drop(std::string reason) {
  if (closed_) return;
  drop_reason_ = std::move(reason);
  Shutdown(drop_reason_);
  // Ends the read loop and any write in flight; the outbox is freed when
  // that write returns, as it still reads from it until then.
  beast::get_lowest_layer(ws_).close();
}

void TunnelSession::Shutdown(std::string_view why) {
  if (closed_) return;
  closed_ = true;
  outbox_.Close();
  registry_.Remove(token_);
  for (auto& [id, pending] : pending_) {
    if (pending->reply) continue;
    pending->reply = Reply{502, ErrorBody(why)};
    pending->timer.cancel();
  }
}

}  // namespace qv::relay
