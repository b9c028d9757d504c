#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <unordered_set>

#include "common/error.h"
#include "relay/options.h"
#include "relay/tunnel_registry.h"
#include "relay/webhook.h"

namespace qv::relay {

/// The one listening socket: WebSocket upgrades on /tunnel become tunnel
/// sessions, requests on /t/TOKEN/... are relayed to that session.
class HttpFront {
 public:
  HttpFront(boost::asio::io_context& io, Options options,
            std::unordered_set<std::string> api_keys, bool check_keys);

  /// Binds and listens; returns the bound address (the real port).
  Result<boost::asio::ip::tcp::endpoint> Listen();
  boost::asio::awaitable<void> AcceptLoop();

 private:
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream stream);
  boost::asio::awaitable<void> OpenTunnel(boost::beast::tcp_stream stream,
                                          Request request);
  // The answer for the sender of `request`, whatever fails on the way.
  boost::asio::awaitable<Response> AnswerWebhook(const Request& request);
  boost::asio::awaitable<Response> RelayWebhook(const Request& request);
  // Base of the tunnel URLs, from --public-url or the address (or, when
  // listening on every interface, the upgrade request's Host field).
  std::string PublicBase(const Request& upgrade) const;

  boost::asio::io_context& io_;
  Options options_;
  std::unordered_set<std::string> api_keys_;
  bool check_keys_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint bound_;
  TunnelRegistry registry_;
};

/// "HOST:PORT", with brackets around an IPv6 host.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::relay
