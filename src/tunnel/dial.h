#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "tunnel/connection.h"
#include "tunnel/endpoint.h"

namespace qv::tunnel {

/// How long the relay may stay silent before the client pings it; as long
/// again without any frame, and the connection has failed.
inline constexpr std::chrono::seconds kLiveness{20};

/// The largest message accepted from the relay: a webhook body of the
/// relay's 10 MiB limit, escaped as JSON, fits.
inline constexpr std::size_t kMessageLimit = 32u << 20;

/// Opens a WebSocket connection to `url` (ws or wss): TCP (with keepalive),
/// the proxy that `proxies` names for it, TLS 1.2 or later verified against
/// the system's CAs with SNI and a host-name check, and the opening handshake
/// with no extra fields, subprotocol or extension. All of it within `limit`.
/// From the upgrade on, a read fails once the relay has sent no frame for
/// twice `liveness`, with a ping sent halfway; and on a message larger than
/// kMessageLimit. `cancel` ends the attempt from outside.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(
    std::string_view url, const ProxyEnvironment& proxies,
    std::chrono::steady_clock::duration limit, Canceller& cancel,
    std::chrono::steady_clock::duration liveness = kLiveness);

}  // namespace qv::tunnel
