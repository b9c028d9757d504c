#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::local {

/// The host events go to unless the developer names another.
inline constexpr std::string_view kDefaultLocalHost = "localhost";

/// The developer's local server, where every event goes, and how: the one
/// origin the client may reach (redirects never leave it).
struct LocalServer {
  /// "localhost" (loopback, never looked up), a name looked up for each new
  /// connection, or an IPv4 or IPv6 address (without brackets).
  std::string host = std::string(kDefaultLocalHost);
  int port = 0;
  bool https = false;
  /// Send the event's own Content-Type when it has one, instead of
  /// application/json.
  bool keep_content_type = false;
};

/// The server at localhost:`port` over http, with today's request rules.
[[nodiscard]] inline LocalServer LocalServerAt(int port) {
  return LocalServer{.port = port};
}

/// Whether events go to loopback as "localhost": ::1 and 127.0.0.1, never
/// looked up.
[[nodiscard]] bool IsDefaultHost(const LocalServer& server);

/// The Host field: "localhost:3000", "app:3000", "[::1]:3000".
[[nodiscard]] std::string HostField(const LocalServer& server);

/// The origin as a URL: "http://localhost:3000", "https://[::1]:8443".
[[nodiscard]] std::string OriginUrl(const LocalServer& server);

/// Reads the host the developer named: a DNS name (letters, digits, "-",
/// "_" and dots), an IPv4 address, or an IPv6 address with or without
/// brackets (returned without them). Fails (Errc::kBadValue) on an empty
/// value, a port, a path, user information or anything else that would
/// change what the URL or the Host field says.
[[nodiscard]] Result<std::string> ReadLocalHost(std::string_view text);

}  // namespace qv::local
