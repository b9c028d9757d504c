#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "tunnel/connection.h"
#include "tunnel/proxy_selection.h"
#include "tunnel/relay_url.h"
#include "tunnel/websocket_connection.h"

namespace qv::tunnel {

/// Opens a WebSocket connection to `url` (ws or wss) through the proxy that
/// `proxies` names for it (WebSocketConnection::Open gives the steps), all
/// of it within `limit`. The connection then watches the relay's silence
/// with `liveness`. `cancel` ends the attempt from outside.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(
    std::string_view url, const ProxyEnvironment& proxies,
    std::chrono::steady_clock::duration limit, Canceller& cancel,
    std::chrono::steady_clock::duration liveness = kLiveness);

}  // namespace qv::tunnel
