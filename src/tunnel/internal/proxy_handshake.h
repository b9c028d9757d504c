#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "tunnel/proxy_selection.h"
#include "tunnel/relay_url.h"

namespace qv::tunnel {

/// Asks the proxy that `socket` is connected to for a tunnel to `endpoint`:
/// HTTP CONNECT or SOCKS5 as `proxy` says, with its credentials when it has
/// some. Reads the proxy's replies and not one byte beyond them: what follows
/// belongs to the tunnel and stays in the socket for TLS or the WebSocket
/// handshake.
[[nodiscard]] boost::asio::awaitable<Result<void>> OpenProxyTunnel(
    boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
    const Endpoint& endpoint);

}  // namespace qv::tunnel
