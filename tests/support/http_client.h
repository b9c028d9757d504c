#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing_support {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

/// How an HttpClient call ended.
enum class FetchFailure {
  kNone,           // A whole answer came.
  kConnectFailed,  // No TCP connection (to the server or the proxy).
  kProxyRefused,   // The proxy refused the tunnel or failed to open it.
  kNoAnswer,       // The connection ended before any byte of an answer.
  kTimedOut,       // The call's time limit passed.
  kBadAnswer,      // The answer was malformed or ended early.
};

/// Readable name of `failure`, for test messages.
std::string_view FailureName(FetchFailure failure);

/// What one request sends.
struct FetchOptions {
  std::string method = "GET";
  std::string target = "/";
  /// Sent in order after Host (duplicates kept). Host, Content-Length or
  /// Transfer-Encoding given here replace the client's own.
  HttpFields headers;
  /// Framed by Content-Length (also 0 for POST, PUT and PATCH) unless
  /// `chunk_size` is set.
  std::string body;
  /// If non-zero: send the body chunked, in pieces of at most this size.
  std::size_t chunk_size = 0;
  /// Ask for gzip ("Accept-Encoding: gzip") and decode a gzip answer.
  bool accept_gzip = false;
  /// For the whole call: connecting, proxy handshake, writing, reading.
  std::chrono::milliseconds timeout{5000};
};

/// What came back. On failure, whatever was read before it (for a time-out
/// after the head: the status, the fields and the body so far).
struct FetchResult {
  FetchFailure failure = FetchFailure::kNone;
  /// The library's message on failure, for people.
  std::string error;
  struct Interim {
    int status = 0;
    HttpFields headers;
  };
  /// 1xx answers before the final one.
  std::vector<Interim> interim;
  /// 0: no answer head came.
  int status = 0;
  /// 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 0;
  /// As received, except that Beast puts fields of one name together.
  HttpFields headers;
  /// The fields after a chunked body.
  HttpFields trailers;
  /// Non-empty chunks of a chunked body.
  std::size_t chunks = 0;
  /// Decoded when gzip was asked for.
  std::string body;

  bool ok() const { return failure == FetchFailure::kNone; }
  /// The first field named `name` (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

/// Where an HttpClient tunnels through, a proxy on 127.0.0.1.
struct ProxyRoute {
  enum class Kind {
    kConnect,  // HTTP CONNECT, Basic credentials sent up front.
    kSocks5,   // RFC 1928; IP literals go as addresses, names as names.
  };
  Kind kind = Kind::kConnect;
  int port = 0;
  std::optional<std::string> credentials;  // "user:pass"
};

/// A small blocking HTTP/1.1 client for tests, on Boost.Beast. Every call
/// returns within its time limit. Keeps one connection alive across calls
/// while the server allows it; any failure drops it. Never reads proxy
/// settings from the environment. Not thread-safe; one per thread.
class HttpClient {
 public:
  /// A client of `host`:`port`: "127.0.0.1", "::1" or a name, which is
  /// never looked up: sent as is through a proxy, 127.0.0.1 when direct.
  HttpClient(std::string host, int port,
             std::optional<ProxyRoute> proxy = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request, on the kept connection if there is one.
  FetchResult Fetch(const FetchOptions& options);
  /// Whether a kept connection is open (as far as this side knows).
  bool connected() const;
  /// Waits up to `timeout` for the server to close the kept connection;
  /// true once it did (or none is kept). The connection stays usable when
  /// the wait runs out.
  bool WaitForServerClose(std::chrono::milliseconds timeout);
  /// TCP connections opened so far (to the server or the proxy).
  std::size_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One request on a connection of its own to 127.0.0.1:`port`.
FetchResult Fetch(int port, const FetchOptions& options);

}  // namespace qv::testing_support
