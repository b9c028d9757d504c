#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/local_server.h"

namespace qv::local {

/// The most redirects followed in a row; one more fails the exchange.
inline constexpr int kMaxRedirects = 10;

/// The next request of a redirect that is followed.
struct RedirectHop {
  std::string target;  // path and query on the same local server
  std::string host;    // the Host field: the target's host and port as written
  bool becomes_get = false;  // drop the body and send GET
};

/// Whether an answer redirects within the local server, and where to. Only
/// 301, 302, 303, 307 and 308 with a Location are redirects. The Location is
/// resolved against the `server`'s scheme, `host` and `target` (the request
/// just made); it is followed only when it names the same origin: the
/// server's scheme, its host (for localhost: localhost, 127.0.0.1 or [::1];
/// else the same name or address), its port, no user information. Anything
/// else (another port, host or scheme, a Location that does not read) is not
/// followed, so that a webhook sender cannot use a redirect of the local
/// application to reach other machines. 301, 302 and 303 after a method
/// other than GET and HEAD become GET without a body; 307 and 308 keep both.
[[nodiscard]] std::optional<RedirectHop> FollowableRedirect(
    int status, std::string_view location, std::string_view method,
    std::string_view host, std::string_view target, const LocalServer& server);

/// True when a redirect from `from_host` to `to_host` (Host field values)
/// changes the host name, so credentials meant for one are not sent on.
[[nodiscard]] bool ChangesHostName(std::string_view from_host,
                                   std::string_view to_host);

}  // namespace qv::local
