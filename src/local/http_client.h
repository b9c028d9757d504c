#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "local/http.h"
#include "local/local_server.h"
#include "local/local_tls.h"

namespace qv::local {

class LocalConnectionPool;
class InFlightBytes;

/// The real LocalHttp: HTTP/1.1 to each request's LocalServer on the
/// caller's io_context, one coroutine per exchange and no other thread.
/// Never through a proxy; localhost is never looked up; an https server is
/// reached over TLS as `tls` says (the system's CAs when null). Each
/// exchange has `time_limit` over all of it
/// (connecting, sending, every redirect, the answer); idle keep-alive
/// connections are reused and closed after `idle_limit`. Redirects are
/// followed only within the local server (see redirect.h). The requests of
/// the exchanges in flight hold at most `held_limit` bytes (bodies, fields,
/// targets): past it an exchange fails at once with Errc::kInFlightFull, so
/// that whoever knows the tunnel's address cannot make the client hold more.
/// Exchanges in flight keep what they use alive, so the client may go before
/// they end.
class LocalHttpClient final : public LocalHttp {
 public:
  static constexpr std::chrono::milliseconds kTimeLimit{30'000};
  static constexpr std::chrono::milliseconds kIdleLimit{30'000};
  static constexpr std::size_t kHeldLimit = std::size_t{256} << 20;

  explicit LocalHttpClient(boost::asio::any_io_executor executor,
                           std::chrono::milliseconds time_limit = kTimeLimit,
                           std::chrono::milliseconds idle_limit = kIdleLimit,
                           std::size_t held_limit = kHeldLimit,
                           std::shared_ptr<LocalTls> tls = nullptr);
  ~LocalHttpClient() override;
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  boost::asio::awaitable<Result<LocalAnswer>> Exchange(
      LocalRequest&& request) override;

  /// Connections kept open for later requests.
  std::size_t idle_connections() const;
  /// Bytes the requests of the exchanges in flight hold.
  std::size_t held_bytes() const;

 private:
  std::shared_ptr<LocalConnectionPool> pool_;
  std::shared_ptr<InFlightBytes> held_;  // shared with the exchanges
  const std::chrono::milliseconds time_limit_;
};

/// True when a TCP connection to the server's host and port (for localhost:
/// ::1 or 127.0.0.1) opens within `limit`, name lookup included; the
/// connection is closed at once, before any TLS.
boost::asio::awaitable<bool> IsLocalPortOpen(
    LocalServer server, std::chrono::steady_clock::duration limit);

}  // namespace qv::local
