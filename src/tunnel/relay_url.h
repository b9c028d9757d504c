#pragma once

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

}  // namespace qv::tunnel
