#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::relay {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// "/t/TOKEN", "/t/TOKEN/REST" with optional "?query", split into the token
/// and the path forwarded to the client ("/REST?query", "/" for none).
struct TunnelTarget {
  std::string token;
  std::string path;
};
std::optional<TunnelTarget> ParseTunnelTarget(std::string_view target);

/// Who sent the webhook, from well-known header fields (empty if unknown).
struct Provider {
  std::string provider;
  std::string event_type;
};
Provider DetectProvider(const boost::beast::http::fields& fields,
                        std::string_view body);

/// The event message sent to the client for `request`.
std::string BuildEventMessage(std::string_view request_id,
                              const Request& request, std::string_view path);

/// What goes back to the webhook's sender.
struct Reply {
  int status = 502;
  std::string body;
};

/// A client's answer to an event; nullopt for anything else (control
/// messages, malformed records).
struct ClientReply {
  std::string request_id;
  Reply reply;
};
std::optional<ClientReply> ParseClientReply(std::string_view text);

/// The HTTP answer to a webhook's sender, framed (Content-Length set). 204
/// and 304 go without a body, Content-Type and Content-Length, whatever
/// body the client gave; an interim status (1xx) cannot end an exchange, so
/// it becomes 502, as does a status outside 100-599.
Response BuildSenderResponse(Reply reply, unsigned version, bool keep_alive);

/// application/json when `body` parses as JSON, text/plain otherwise.
std::string_view ContentTypeFor(std::string_view body);

/// {"error":"message"}
std::string ErrorBody(std::string_view message);

}  // namespace qv::relay
