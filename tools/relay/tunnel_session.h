#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "relay/tunnel_registry.h"
#include "relay/webhook.h"

namespace relay {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

/// One connected client: sends it events, matches its answers to the
/// waiting webhook senders. Lives in a shared_ptr for as long as Run().
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  TunnelSession(WebSocket ws, std::string token, TunnelRegistry& registry);
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  /// Sends `greeting`, then reads the client's messages until the
  /// connection ends; registers the session meanwhile.
  boost::asio::awaitable<void> Run(std::string greeting);

  /// Sends `request` to the client as an event and waits (at most
  /// `timeout`) for its answer; 502 when the client goes away, 504 on
  /// timeout.
  boost::asio::awaitable<Reply> Forward(const Request& request, std::string path,
                                        std::chrono::steady_clock::duration timeout);

 private:
  struct Pending {
    boost::asio::steady_timer timer;
    std::optional<Reply> reply;
  };

  void Send(std::string text);
  boost::asio::awaitable<void> WriteQueued();
  void OnMessage(std::string_view text);
  // Fails every pending request and unregisters; the session is then dead.
  void Shutdown();

  WebSocket ws_;
  std::string token_;
  TunnelRegistry& registry_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  // Owned by the Forward() frames that wait on them.
  std::unordered_map<std::string, Pending*> pending_;
};

}  // namespace relay
