#pragma once

// Internal to the local HTTP client (see connection_pool.h).
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "local/local_server.h"
#include "local/local_tls.h"

struct ssl_st;

namespace qv::local {

/// TLS as a client on one connection's socket. OpenSSL reads and writes the
/// non-blocking socket itself, with no buffer of ours in between: each call
/// does what it can now and says what to wait for, so the caller waits for
/// readiness on the socket as over plain TCP, and a connection waiting for
/// its answer holds no buffer (OpenSSL's are given back whenever it would
/// wait). The
/// socket belongs to the caller and must outlive this.
class TlsLayer {
 public:
  enum class Want { kNothing, kRead, kWrite };
  /// What one call did: bytes moved, or what to wait for before calling
  /// again, or the failure (eof at the end of the stream).
  struct Progress {
    Want want = Want::kNothing;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  /// TLS to `server` over the connected socket `fd`: SNI and the
  /// certificate's name are the server's host (an address is checked as
  /// one, and sent as no SNI); a session kept for `origin` is resumed.
  [[nodiscard]] static Result<std::unique_ptr<TlsLayer>> Start(
      std::shared_ptr<LocalTls> tls, int fd, const LocalServer& server,
      std::string origin);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  Progress Handshake();
  Progress Write(std::span<const char> bytes);
  Progress Read(std::span<char> space);
  /// Bytes OpenSSL read from the socket and has not handed out yet.
  bool HasPending() const;
  /// Whether the handshake resumed an earlier session.
  bool resumed() const;

  /// The failure of a handshake that ended with `ec`, as the developer reads
  /// it in the answer: what failed, and which option mends it.
  Error HandshakeFailure(const boost::system::error_code& ec,
                         const std::string& where) const;

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  TlsLayer(std::shared_ptr<LocalTls> tls, std::string origin);
  Progress Outcome(int result, std::size_t bytes);
  void ReleaseBuffers();

  std::shared_ptr<LocalTls> tls_;  // its session cache outlives the callback
  const std::string origin_;       // the SSL's app data points here
  std::string host_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
  unsigned long last_error_ = 0;  // OpenSSL's, of the last failed call
  bool failed_ = false;           // a protocol failure: no resuming
};

}  // namespace qv::local
