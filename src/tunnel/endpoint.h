#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::tunnel {

/// Where a ws:// or wss:// URL points.
struct Endpoint {
  bool tls = false;
  std::string host;       // without brackets, e.g. "::1"
  std::string host_port;  // for the Host field: "h", "h:8080", "[::1]:8080"
  std::string port;       // always set, e.g. "443"
  std::string target;     // path and query, at least "/"
};

/// Reads a relay URL; only the schemes "ws" and "wss" are accepted. Characters
/// that RFC 3986 refuses in the path and query are percent-encoded, dot
/// segments removed. Failure texts never repeat the URL, which may carry the
/// API key.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view url);

/// True for "localhost", a name under ".localhost", 127.0.0.0/8 and ::1.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

/// The URL to dial: `server_url` with the API key as the query parameter
/// "api_key", percent-encoded and joined with "&" to a query already there.
[[nodiscard]] std::string DialUrl(std::string_view server_url,
                                  std::string_view api_key);

/// A proxy to reach the relay through.
struct Proxy {
  enum class Kind { kHttpConnect, kSocks5 };
  Kind kind = Kind::kHttpConnect;
  std::string host;
  std::string port;
  std::string username;  // percent-decoded user information, if any
  std::string password;
  bool has_credentials = false;
};

/// The proxy settings of the environment.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment FromProcess();
};

/// The proxy for `endpoint`: HTTPS_PROXY for wss, HTTP_PROXY for ws, none
/// for loopback targets or hosts that NO_PROXY names. A proxy URL without a
/// scheme is an http one; "socks5" and "socks5h" mean SOCKS5. In the user
/// information only the last "@" ends it. Failure texts never repeat the URL,
/// which may carry credentials.
[[nodiscard]] Result<std::optional<Proxy>> SelectProxy(
    const Endpoint& endpoint, const ProxyEnvironment& env);

}  // namespace qv::tunnel
