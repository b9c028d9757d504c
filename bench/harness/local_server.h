#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/io_thread.h"

namespace qv::bench {

/// The local web server the client forwards to: HTTP/1.1 keep-alive on
/// 127.0.0.1, one thread, answering every request 200 with a small JSON body,
/// optionally after a delay (a timer per request; other requests go on); or
/// the same over TLS (1.2 or 1.3, session tickets on, as OpenSSL's defaults
/// have it). Kept minimal so that the figures measure the client, not this
/// server.
class LocalServer {
 public:
  /// What to serve HTTPS with.
  struct Tls {
    std::string cert_pem;  // The chain, leaf first.
    std::string key_pem;
  };

  /// Plain HTTP, or HTTPS with `tls`.
  explicit LocalServer(std::optional<Tls> tls = std::nullopt);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }

  /// Applies to requests that complete from now on.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

  /// Zeroes the counters below.
  void ResetCounters();
  std::uint64_t requests() const { return requests_; }
  std::uint64_t connections() const { return connections_; }
  /// TLS handshakes completed, of them resumed sessions, and failed ones.
  std::uint64_t tls_handshakes() const { return tls_handshakes_; }
  std::uint64_t tls_resumed() const { return tls_resumed_; }
  std::uint64_t tls_failures() const { return tls_failures_; }
  /// Requests received when the first answer since the reset was written;
  /// -1 before that.
  std::int64_t requests_at_first_answer() const {
    return requests_at_first_answer_;
  }

 private:
  struct Impl;  // the connection coroutines
  struct TlsContext;

  int port_ = 0;
  std::atomic<std::int64_t> delay_ms_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::int64_t> requests_at_first_answer_{-1};
  std::atomic<std::uint64_t> tls_handshakes_{0};
  std::atomic<std::uint64_t> tls_resumed_{0};
  std::atomic<std::uint64_t> tls_failures_{0};
  std::unique_ptr<TlsContext> tls_;  // With Tls; outlives the loop.
  testing_support::IoThread io_;
};

}  // namespace qv::bench
