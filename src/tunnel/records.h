#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "local/header_list.h"

namespace qv::tunnel {

/// The relay's greeting, the first message on a new connection.
struct ConnectedMsg {
  std::string type;  // "error" when the relay refuses the session
  std::string token;
  std::string tunnel_url;
  bool anonymous = false;
};

/// Header fields of a relayed webhook, one value per name, in arrival order.
using local::HeaderList;

/// One relayed webhook event.
struct Message {
  std::string request_id;
  std::string method;
  std::string path;  // path and query, appended as received to the origin
  HeaderList headers;
  std::string body;
  std::string provider;
  std::string event_type;
};

/// The answer to one Message.
struct Response {
  std::string_view request_id;
  int status_code = 0;
  std::string_view body;
};

// Decoding rules shared by both records: unlisted members are ignored, absent
// or null members leave their field empty, a member of the wrong JSON kind
// makes the record invalid, and a key that matches apart from ASCII letter
// case fills the field when no exact match exists. Invalid UTF-8 inside
// strings is read with each bad byte as U+FFFD. The literal null decodes to
// an empty record.
[[nodiscard]] Result<ConnectedMsg> DecodeConnected(std::string_view text);
[[nodiscard]] Result<Message> DecodeMessage(std::string_view text);

/// The event carried by a message of the relay, or nullopt when the message
/// is to be ignored: not a JSON object (null counts as an empty one), a
/// control message (a "type" member holding a non-empty string), or not a
/// valid Message.
[[nodiscard]] std::optional<Message> DecodeEvent(std::string_view text);

/// DecodeEvent for a message the caller gives up: its text is freed as soon
/// as it is parsed, so that a large message is held twice at most (the text
/// and the parsed value, then the parsed value and the event).
[[nodiscard]] std::optional<Message> TakeEvent(std::string text);

/// Compact JSON with members in the order request_id, status_code, body.
[[nodiscard]] std::string EncodeResponse(const Response& response);


}  // namespace qv::tunnel
