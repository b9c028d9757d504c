#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/io_thread.h"

namespace qv::testing_support {

/// A request as an HttpFixture received it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;                                       // e.g. "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // In order.
  std::string body;                                          // De-chunked.
  std::size_t connection_id = 0;  // 0-based, in accept order.

  /// The first header named `name` (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  std::size_t CountHeader(std::string_view name) const;
};

/// An interim (1xx) answer, such as 100 Continue or 103 Early Hints.
struct HttpInterim {
  int status = 100;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// What an HttpFixture answers, including ways to misbehave.
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Gzip-encode the body and add Content-Encoding: gzip.
  bool gzip = false;
  /// Wait this long before answering (a timer; other connections go on).
  std::chrono::milliseconds delay{0};
  /// Send status and headers with the full Content-Length, then only this
  /// many body bytes, then hang until the peer goes. Not with chunk_size.
  std::optional<std::size_t> stall_after_body_bytes;
  /// If non-empty: written verbatim instead of a built answer, then close
  /// (or flood, below).
  std::string raw;
  /// With `raw`: then `flood` again and again, up to `flood_bytes` in all or
  /// until the peer goes, as a server that never ends its answer (a chunk
  /// extension, a trailer, a header without end). Counted in flooded().
  std::string flood;
  std::size_t flood_bytes = 0;
  /// Written on the same connection `after_delay` after the answer, which
  /// stays open: bytes that no request asked for.
  std::string after;
  std::chrono::milliseconds after_delay{0};
  /// Close the connection without answering.
  bool close_without_answer = false;
  /// Written in this order before the answer (and before `delay`).
  std::vector<HttpInterim> interim;
  /// Answer "HTTP/1.0" without Content-Length: the body ends where the
  /// fixture closes the connection.
  bool close_delimited = false;
  /// If non-zero: send the body chunked, in pieces of at most this many bytes
  /// (one write each), ending with `trailers`.
  std::size_t chunk_size = 0;
  std::vector<std::pair<std::string, std::string>> trailers;
};

/// What an HttpFixture serving TLS saw of one completed handshake.
struct TlsHello {
  std::size_t connection_id = 0;  // as in HttpRequest
  /// The name the client sent (SNI); nullopt when it sent none.
  std::optional<std::string> sni;
  /// The protocols the client offered (ALPN), in its order; "http/1.1" is
  /// chosen when among them.
  std::vector<std::string> alpn_offered;
  /// Whether the client resumed an earlier session (ticket or session id).
  bool resumed = false;
  /// The protocol agreed, as OpenSSL names it: "TLSv1.3", "TLSv1.2", ...
  std::string version;
};

/// A local HTTP/1.1 server on loopback (127.0.0.1 unless asked for ::1)
/// written on bare Asio sockets so that it can misbehave on request. Reads
/// Content-Length and chunked request bodies, answers "Expect: 100-continue",
/// keeps connections alive (unless asked to close), serves many connections
/// at once. Built answers carry Content-Length (no body for 1xx/204/304 or
/// HEAD) unless the handler set Content-Length or Transfer-Encoding itself or
/// asked for a chunked or close-delimited answer. With Options::tls it
/// speaks HTTPS instead, every behaviour alike, and issues session tickets so
/// that clients can resume. The handler runs on the fixture thread and must
/// stay valid for the fixture's lifetime.
class HttpFixture {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  struct Options {
    enum class Address {
      kIpv4,        // 127.0.0.1
      kIpv6,        // ::1, IPv6 only: 127.0.0.1 at the same port is not served.
      kIpv4Second,  // 127.0.0.2, another loopback host.
    };
    enum class TlsVersion { kTls1_1, kTls1_2, kTls1_3 };
    struct Tls {
      std::string cert_pem;  // The server's chain, leaf first (TestCa::Leaf).
      std::string key_pem;
      TlsVersion min_version = TlsVersion::kTls1_2;
      /// nullopt: the highest OpenSSL knows. Allowing TLS 1.1 also lowers the
      /// security level to 0, which that version's SHA-1 signatures need.
      std::optional<TlsVersion> max_version;
    };
    Address address = Address::kIpv4;
    /// 0: an ephemeral port. A port in use makes the constructor throw.
    int port = 0;
    /// Close a connection that carries no request for this long (counted
    /// from the accept and from the end of each answer), as servers with a
    /// keep-alive timeout do; nullopt: never. A request is either read whole
    /// and answered or not read at all.
    std::optional<std::chrono::milliseconds> idle_timeout;
    /// Serve HTTPS with this certificate. The idle timeout then also bounds
    /// the wait for the client's hello.
    std::optional<Tls> tls;
  };

  /// The default handler answers 200 "ok".
  explicit HttpFixture(Handler handler = {});
  HttpFixture(Options options, Handler handler = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int port() const { return port_; }
  /// The address listened on: "127.0.0.1", "::1" or "127.0.0.2".
  std::string host() const;
  /// Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  /// The index-th request (0-based), waiting for it up to `timeout`.
  std::optional<HttpRequest> WaitForRequest(std::size_t index,
                                            std::chrono::milliseconds timeout);
  std::size_t connections_accepted() const;
  /// How many requests each connection carried, indexed by connection_id.
  std::vector<std::size_t> requests_per_connection() const;
  /// Connections the fixture closed for idling past Options::idle_timeout.
  std::size_t idle_closes() const;
  /// Bytes of HttpReply::flood written, over every answer so far.
  std::size_t flooded() const;
  /// Waits up to `timeout` until the HttpReply::after bytes of `count`
  /// answers have been written; false if they were not by then.
  bool WaitForAfters(std::size_t count, std::chrono::milliseconds timeout);

  /// TLS handshakes completed, of them resumed, and failed (each failure
  /// closed its connection). A client can finish its side of a handshake
  /// before the fixture does, so wait with WaitForTlsHandshakes first.
  std::size_t tls_handshakes() const;
  std::size_t tls_resumed() const;
  std::size_t tls_failures() const;
  /// One per completed handshake, in completion order.
  std::vector<TlsHello> tls_hellos() const;
  /// Waits up to `timeout` until `count` handshakes have ended, completed or
  /// failed; false if they had not by then.
  bool WaitForTlsHandshakes(std::size_t count,
                            std::chrono::milliseconds timeout);

 private:
  struct Impl;
  friend struct Impl;
  struct TlsContext;  // The server's OpenSSL context, with Options::tls.

  const Options options_;
  const Handler handler_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::size_t> requests_per_connection_;
  std::size_t idle_closes_ = 0;
  std::size_t flooded_ = 0;
  std::size_t afters_written_ = 0;
  std::size_t tls_failures_ = 0;
  std::vector<TlsHello> tls_hellos_;
  // Before io_, so that the loop stops (in the destructor) before it goes.
  std::unique_ptr<TlsContext> tls_context_;
  IoThread io_;
};

}  // namespace qv::testing_support
