#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/write_queue.h"
#include "relay/tunnel_registry.h"
#include "relay/webhook.h"

namespace qv::relay {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

/// How much a client that does not read may cost the relay.
struct SessionLimits {
  // Bytes of events waiting to be written (the one being written included).
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // Longest wait for the client to take the next piece of an event.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

/// One connected client: sends it events, matches its answers to the
/// waiting webhook senders. Lives in a shared_ptr for as long as Run(), a
/// write or a Forward() is under way.
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  TunnelSession(WebSocket ws, std::string token, TunnelRegistry& registry,
                SessionLimits limits);
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  /// Sends `greeting`, then reads the client's messages until the
  /// connection ends; registers the session meanwhile. Returns why the
  /// relay ended the session, or "" when the client went away.
  boost::asio::awaitable<std::string> Run(std::string greeting);

  /// Sends `request` to the client as an event and waits (at most
  /// `timeout`) for its answer; 502 when the client goes away, is dropped
  /// or the event is over the queue limit on its own, 504 on timeout.
  boost::asio::awaitable<Reply> Forward(
      const Request& request, std::string path,
      std::chrono::steady_clock::duration timeout);

 private:
  struct Pending {
    boost::asio::steady_timer timer;
    std::optional<Reply> reply;
  };

  // Queues `text`; drops the session when that puts it over the limit.
  void Send(std::string text);
  boost::asio::awaitable<void> WriteQueued();
  // Writes `message` in pieces, each within the write time limit.
  boost::asio::awaitable<boost::system::error_code> WriteInPieces(
      const std::string& message);
  // Drops the session unless the current piece is written within the limit.
  void ArmWriteDeadline();
  void OnMessage(std::string_view text);
  // The relay ends the session: waiting senders get 502 with `reason`, and
  // the connection is closed without a closing handshake, since a client
  // that does not read would never see one.
  void Drop(std::string reason);
  // Fails every pending request with `why` and unregisters; the session is
  // then dead.
  void Shutdown(std::string_view why);

  WebSocket ws_;
  std::string token_;
  TunnelRegistry& registry_;
  SessionLimits limits_;
  WriteQueue outbox_;  // bounded by limits_.max_queued_bytes
  bool closed_ = false;
  std::string drop_reason_;  // set by Drop()
  boost::asio::steady_timer write_deadline_;
  // Bumped whenever a piece is written, so that a deadline that fired in
  // the meantime is known to be stale.
  std::uint64_t write_generation_ = 0;
  // Owned by the Forward() frames that wait on them.
  std::unordered_map<std::string, Pending*> pending_;
};

}  // namespace qv::relay
