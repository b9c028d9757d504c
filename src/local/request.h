#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "local/header_list.h"

namespace qv::local {

/// An event turned into an HTTP/1.1 request for the local server, whatever
/// carries it there.
struct LocalRequest {
  std::string method;  // never empty
  int port = 0;        // of the local server on loopback
  /// The request target: the event's path as received (spaces and bytes
  /// above 0x7F percent-encoded, any fragment left out), "/" before a bare
  /// query or in place of an empty path.
  std::string target;
  /// Header fields by canonical name, "Content-Type" included; without Host,
  /// Content-Length, Transfer-Encoding and Trailer, whose values follow from
  /// the target and the body actually sent, and without the hop-by-hop
  /// fields (Connection, Keep-Alive, Proxy-Connection, TE, Upgrade and those
  /// the event's Connection field names).
  HeaderList headers;
  std::string body;
  /// Ask for gzip and decode it: the event has no Accept-Encoding nor Range
  /// field and the method is not HEAD.
  bool accept_gzip = false;
  std::chrono::steady_clock::time_point started;
};

/// Failure text of a request that cannot be built.
inline constexpr std::string_view kCreateRequestFailure =
    "failed to create request";

/// Builds the request for an event's `method` (GET when empty) and `path`,
/// as if for the URL "http://localhost:PORT" followed by the path. Fails when
/// the method is not an HTTP token, the path holds a control character or a "%"
/// that starts no escape, or the URL would name anything but localhost:`port`
/// without user information (a path that does not start with "/", "?" or "#"
/// runs into the port). Spaces and non-ASCII bytes of the path are
/// percent-encoded; nothing else of it is changed. The body is left to the
/// caller, who can move it instead of copying it.
[[nodiscard]] Result<LocalRequest> BuildLocalRequest(std::string_view method,
                                                     std::string_view path,
                                                     int port);

/// Adds the event's header fields by canonical name (a later duplicate
/// replaces an earlier one), leaving out those LocalRequest::headers never
/// holds, then forces Content-Type to application/json.
/// Fails, before anything is sent, on a name that is not an HTTP token or a
/// value holding a control character, which could break the request framing.
[[nodiscard]] Result<void> AddHeaders(LocalRequest& request,
                                      const HeaderList& headers);

/// "content-type" → "Content-Type"; a name with a character that no header
/// name may hold is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

/// True for an HTTP token (RFC 9110): the syntax of methods and field names.
[[nodiscard]] bool IsToken(std::string_view text);

}  // namespace qv::local
