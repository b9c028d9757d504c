#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "local/header_list.h"
#include "local/local_server.h"

namespace qv::local {

struct RedirectHop;

/// An HTTP/1.1 request for the local server, whole: what is written on the
/// connection is its request line, `headers` in order, then `body`.
struct LocalRequest {
  std::string method;  // never empty
  LocalServer server;  // where it goes, and by which rules it was built
  /// The request target: the event's path as received (spaces and bytes
  /// above 0x7F percent-encoded, any fragment left out), "/" before a bare
  /// query or in place of an empty path.
  std::string target;
  /// Every header field sent, by canonical name (see BuildLocalRequest).
  HeaderList headers;
  std::string body;
  /// Gzip was asked for, so an answer in gzip is decoded.
  bool accept_gzip = false;
  /// The answer's header fields are kept (for the inspector): by default
  /// only the few the client acts on are read.
  bool keep_answer_fields = false;
  std::chrono::steady_clock::time_point started;
};

/// The User-Agent a request gets when the event gives none:
/// "getquorvanel/VERSION".
extern const std::string kUserAgent;

/// Failure text of a request whose method or path cannot be sent.
inline constexpr std::string_view kCreateRequestFailure =
    "failed to create request";

/// Builds the request for an event: its `method` (GET when empty), `path`,
/// header `fields` and `body`, as if for the URL "http://localhost:PORT"
/// (the `server`'s origin) followed by the path. Every rule about the fields
/// is here:
/// - Host is the server's host and port ("localhost:3000"), first;
/// - the event's fields follow by canonical name, a later duplicate
///   replacing an earlier one in place, without those whose values follow
///   from the request sent (Host, Content-Length, Transfer-Encoding,
///   Trailer), the hop-by-hop ones (Connection, Keep-Alive,
///   Proxy-Connection, TE, Upgrade) and those the event's last Connection
///   field names;
/// - then Content-Type: application/json, whatever the event said (the
///   event's own, when it has one and the server keeps content types);
/// - User-Agent: getquorvanel/VERSION unless the event gives one;
/// - Accept-Encoding: gzip when the event has no Accept-Encoding nor Range
///   field and the method is not HEAD (then `accept_gzip`);
/// - Content-Length, unless the body is empty and the method GET or HEAD.
/// Fails (Errc::kBadTarget) when the method is not an HTTP token, the path
/// holds a control character or a "%" that starts no escape, or the URL would
/// name anything but the server's origin without user information (a path that
/// does not start with "/", "?" or "#" runs into the port); fails
/// (Errc::kBadField), before anything is sent, on a field name that is not an
/// HTTP token or a value holding a control character.
[[nodiscard]] Result<LocalRequest> BuildLocalRequest(std::string_view method,
                                                     std::string_view path,
                                                     const HeaderList& fields,
                                                     std::string body,
                                                     const LocalServer& server);
/// The same for localhost:`port` over http.
[[nodiscard]] inline Result<LocalRequest> BuildLocalRequest(
    std::string_view method, std::string_view path, const HeaderList& fields,
    std::string body, int port) {
  return BuildLocalRequest(method, path, fields, std::move(body),
                           LocalServerAt(port));
}

/// What a request sent once changes when it is sent again (a replay): each
/// part given replaces the request's own.
struct RequestChanges {
  std::optional<std::string> method;
  std::optional<std::string> path;  // as an event's, encoded as there
  /// A new set of fields: the request is then built anew from them, by
  /// BuildLocalRequest's rules.
  std::optional<HeaderList> fields;
  std::optional<std::string> body;
};

/// `request` (as it was sent) with `changes`: what is not changed goes
/// again byte for byte; Content-Length follows the body and the method.
/// Fails as BuildLocalRequest does on what changed.
[[nodiscard]] Result<LocalRequest> ChangeLocalRequest(LocalRequest request,
                                                      RequestChanges changes);

/// Turns `request` into the next request of a followed redirect: the hop's
/// target and Host; GET without a body when the hop says so; without
/// credentials (Authorization, Www-Authenticate, Cookie, Cookie2) when the
/// host name changes.
void FollowRedirect(LocalRequest& request, const RedirectHop& hop);

/// The value of the field named `canonical`, empty when there is none.
[[nodiscard]] std::string_view FieldValue(const LocalRequest& request,
                                          std::string_view canonical);

/// Whether the request may reach the server twice without harm: GET, HEAD,
/// OPTIONS and TRACE, or one that carries an Idempotency-Key.
[[nodiscard]] bool IsReplayable(const LocalRequest& request);

/// The request line and the header fields as the bytes sent, blank line
/// included: one block, written in one pass.
[[nodiscard]] std::string HeaderBlock(const LocalRequest& request);

/// The fields of `request` that the client added to the event's own (Host,
/// Content-Length, and User-Agent and Accept-Encoding when the event had
/// none), by name: those a replay adds again, and which a command that
/// re-sends the event leaves out.
[[nodiscard]] std::vector<std::string> AddedFieldNames(
    const LocalRequest& request);

/// "content-type" → "Content-Type"; a name with a character that no header
/// name may hold is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

}  // namespace qv::local
