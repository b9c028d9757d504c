#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/error.h"
#include "tunnel/connection.h"
#include "tunnel/proxy_selection.h"
#include "tunnel/relay_url.h"

namespace qv::tunnel {

/// How long the relay may stay silent before the client pings it; as long
/// again without any frame, and the connection has failed.
inline constexpr std::chrono::seconds kLiveness{20};

/// The largest message accepted from the relay: a webhook body of the
/// relay's 10 MiB limit, escaped as JSON, fits.
inline constexpr std::size_t kMessageLimit = 32u << 20;

/// A WebSocket connection to the relay, over TCP or TLS, opened once after
/// it is made. From the upgrade on, a read fails once the relay has
/// sent no frame for twice `liveness`, with a ping sent halfway; and on a
/// message larger than kMessageLimit. Single-threaded, like Connection.
class WebSocketConnection : public Connection {
 public:
  /// In steps: the address lookup (none for an address literal), TCP with
  /// keepalive, the tunnel through `proxy` when there is one, TLS 1.2 or
  /// later with SNI and a host-name check (wss only), and the opening
  /// handshake with no extra fields, subprotocol or extension. Close() ends
  /// it from outside; it sets no time limit of its own.
  virtual boost::asio::awaitable<Result<void>> Open(
      const Endpoint& endpoint, const std::optional<Proxy>& proxy) = 0;
};

/// A connection for `endpoint`'s scheme, not yet opened. For wss this loads
/// the trusted certificates, and fails when they cannot be read.
[[nodiscard]] Result<std::shared_ptr<WebSocketConnection>>
MakeWebSocketConnection(boost::asio::any_io_executor executor,
                        const Endpoint& endpoint,
                        std::chrono::steady_clock::duration liveness);

}  // namespace qv::tunnel
