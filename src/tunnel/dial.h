#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "tunnel/connection.h"
#include "tunnel/endpoint.h"

namespace tunnel {

/// Opens a WebSocket connection to `url` (ws or wss): TCP (with keepalive),
/// the proxy that `proxies` names for it, TLS verified against the system's
/// CAs with SNI and a host-name check, and the opening handshake with no
/// extra fields, subprotocol or extension. All of it within `limit`.
/// `cancel` ends the attempt from outside.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(
    std::string_view url, const ProxyEnvironment& proxies,
    std::chrono::steady_clock::duration limit, Canceller& cancel);

}  // namespace tunnel
