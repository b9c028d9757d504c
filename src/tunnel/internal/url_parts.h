#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::tunnel {

/// An absolute URL with an authority, as the relay and proxy settings use.
struct UrlParts {
  std::string scheme;     // lower case
  std::string host;       // without brackets, e.g. "::1"
  std::string host_port;  // "h", "h:8080", "[::1]:8080"
  std::string port;       // empty when not given
  bool has_userinfo = false;
  std::string user;  // percent-decoded
  std::string password;
  std::string target;  // path without dot segments, and query: at least "/"
};

/// Reads `url`, which holds "://". Characters that RFC 3986 refuses where
/// they cannot be taken for a delimiter are percent-encoded first, as
/// browsers do; the fragment goes. The failure's text names the fault
/// without quoting the URL, which may carry an API key or credentials.
[[nodiscard]] Result<UrlParts> ParseUrl(std::string_view url);

/// True when an "@" follows the authority of `url` (which holds "://"): a
/// "/", "?" or "#" in a user name or password ended the authority early.
[[nodiscard]] bool HasAtAfterAuthority(std::string_view url);

/// What to say when HasAtAfterAuthority.
inline constexpr std::string_view kUnencodedDelimiter =
    "a \"/\", \"?\" or \"#\" in the user name or password must be "
    "percent-encoded";

}  // namespace qv::tunnel
