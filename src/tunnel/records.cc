#include "tunnel/records.h"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace qv::tunnel {
namespace json = boost::json;
namespace {

const char* KindName(json::kind kind) {
  switch (kind) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The member for `key`: an exact match, else the last key equal apart from
// ASCII letter case. Null counts as absent.
const json::value* FindMember(const json::object& object,
                              std::string_view key) {
  const json::value* found = nullptr;
  if (const auto it = object.find(key); it != object.end()) {
    found = &it->value();
  } else {
    for (const auto& member : object) {
      if (ascii::EqualsIgnoringCase(member.key(), key)) found = &member.value();
    }
  }
  return (found && !found->is_null()) ? found : nullptr;
}

Error KindError(std::string_view key, std::string_view want,
                const json::value& got) {
  return {"member \"" + std::string(key) + "\"",
          "expected " + std::string(want) + ", got " + KindName(got.kind())};
}

Result<std::string> ReadString(const json::object& object,
                               std::string_view key) {
  const json::value* value = FindMember(object, key);
  if (!value) return std::string();
  if (!value->is_string())
    return std::unexpected(KindError(key, "a string", *value));
  return utf8::ToValid(value->get_string());
}

Result<bool> ReadBool(const json::object& object, std::string_view key) {
  const json::value* value = FindMember(object, key);
  if (!value) return false;
  if (!value->is_bool())
    return std::unexpected(KindError(key, "a boolean", *value));
  return value->get_bool();
}

Result<HeaderList> ReadHeaders(const json::object& object,
                               std::string_view key) {
  HeaderList headers;
  const json::value* value = FindMember(object, key);
  if (!value) return headers;
  if (!value->is_object())
    return std::unexpected(KindError(key, "an object", *value));
  for (const auto& member : value->get_object()) {
    const json::value& field = member.value();
    if (!field.is_string() && !field.is_null()) {
      return std::unexpected(
          KindError(std::string(key) + "." + std::string(member.key()),
                    "a string", field));
    }
    headers.emplace_back(
        utf8::ToValid(member.key()),
        field.is_null() ? std::string() : utf8::ToValid(field.get_string()));
  }
  return headers;
}

// Scratch memory for one parse: a typical message fits, so that parsing it
// allocates nothing. Must outlive what is parsed into it.
class ParseArena {
 public:
  json::storage_ptr storage() { return json::storage_ptr(&resource_); }

 private:
  unsigned char buffer_[8192];
  json::monotonic_resource resource_{buffer_, sizeof buffer_};
};

// The four hex digits of a \u escape at `at`, or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex::DigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The JSON parser refuses an escaped UTF-16 surrogate that is not half of a
// pair; the records read one as U+FFFD. Returns `text` with each such escape
// written as \ufffd (the same length), or nullopt when it has none.
std::optional<std::string> WithLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos;
       i = text.find('\\', i)) {
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;  // another escape, perhaps of a backslash
      continue;
    }
    const int unit = EscapedUnit(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && text.substr(i + 6, 2) == "\\u") {
      const int next = EscapedUnit(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;  // a valid pair
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 2;
  }
  return out;
}

// Members the records ignore may nest this deep; the records themselves
// never do.
constexpr std::size_t kMaxDepth = 10000;

// Parses `text`; an object, or nullopt for the literal null. The result lives
// in `storage`. When `owner` holds the text, it is freed once parsed.
Result<std::optional<json::object>> ParseObject(std::string_view text,
                                                json::storage_ptr storage,
                                                std::string* owner = nullptr) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  std::optional<std::string> repaired = WithLoneSurrogatesReplaced(text);
  if (repaired) {
    if (owner) std::string().swap(*owner);
    text = *repaired;
    owner = &*repaired;
  }
  std::error_code ec;
  json::value value = json::parse(text, ec, std::move(storage), options);
  if (owner) std::string().swap(*owner);
  if (ec) return std::unexpected(Error::FromCode("invalid JSON", ec));
  if (value.is_null()) return std::optional<json::object>();
  if (!value.is_object()) {
    return std::unexpected(
        Error::Failure("expected a JSON object",
                       std::string("got ") + KindName(value.kind())));
  }
  return std::optional<json::object>(std::move(value.get_object()));
}

}  // namespace

Result<ConnectedMsg> DecodeConnected(std::string_view text) {
  ParseArena arena;
  auto parsed = ParseObject(text, arena.storage());
  if (!parsed) return std::unexpected(parsed.error());
  ConnectedMsg msg;
  if (!*parsed) return msg;
  const json::object& object = **parsed;
  auto type = ReadString(object, "type");
  auto token = ReadString(object, "token");
  auto url = ReadString(object, "tunnel_url");
  auto anonymous = ReadBool(object, "anonymous");
  for (const Error* error :
       {type ? nullptr : &type.error(), token ? nullptr : &token.error(),
        url ? nullptr : &url.error(),
        anonymous ? nullptr : &anonymous.error()}) {
    if (error) return std::unexpected(*error);
  }
  msg.type = std::move(*type);
  msg.token = std::move(*token);
  msg.tunnel_url = std::move(*url);
  msg.anonymous = *anonymous;
  return msg;
}

namespace {

// `object` is null for the literal null, which decodes to an empty Message.
Result<Message> MessageFromObject(const json::object* object) {
  Message msg;
  if (!object) return msg;
  const std::pair<std::string_view, std::string*> text_fields[] = {
      {"request_id", &msg.request_id},
      {"method", &msg.method},
      {"path", &msg.path},
      {"body", &msg.body},
      {"provider", &msg.provider},
      {"event_type", &msg.event_type},
  };
  for (const auto& [key, field] : text_fields) {
    auto value = ReadString(*object, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto headers = ReadHeaders(*object, "headers");
  if (!headers) return std::unexpected(headers.error());
  msg.headers = std::move(*headers);
  return msg;
}

}  // namespace

Result<Message> DecodeMessage(std::string_view text) {
  ParseArena arena;
  auto parsed = ParseObject(text, arena.storage());
  if (!parsed) return std::unexpected(parsed.error());
  return MessageFromObject(*parsed ? &**parsed : nullptr);
}

namespace {

std::optional<Message> EventFrom(std::string_view text, std::string* owner) {
  ParseArena arena;
  auto parsed = ParseObject(text, arena.storage(), owner);
  if (!parsed) return std::nullopt;
  const json::object* object = *parsed ? &**parsed : nullptr;
  if (object) {
    const auto type = object->find("type");
    if (type != object->end() && type->value().is_string() &&
        !type->value().get_string().empty()) {
      return std::nullopt;  // a control message of the relay
    }
  }
  auto msg = MessageFromObject(object);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

}  // namespace

std::optional<Message> DecodeEvent(std::string_view text) {
  return EventFrom(text, nullptr);
}

std::optional<Message> TakeEvent(std::string text) {
  return EventFrom(text, &text);
}

std::string EncodeResponse(const Response& response) {
  std::string out;
  out.reserve(response.body.size() + response.request_id.size() + 48);
  out += "{\"request_id\":";
  AppendJsonString(out, response.request_id);
  out += ",\"status_code\":";
  out += std::to_string(response.status_code);
  out += ",\"body\":";
  AppendJsonString(out, response.body);
  out += '}';
  return out;
}

}  // namespace qv::tunnel
