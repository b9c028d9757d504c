// The relay's records: DecodeEvent and DecodeConnected on any bytes, and the
// JSON writer on what they return and on the raw bytes.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "tunnel/records.h"

namespace {

// ToValid turns bad bytes into U+FFFD, so text that comes back unchanged had none.
bool IsValidUtf8(std::string_view text) {
  return qv::utf8::ToValid(text) == text;
}

// Parses strictly (invalid UTF-8 refused): what any JSON reader accepts.
boost::json::value StrictParse(std::string_view text) {
  // The overload with an error code reports a refusal through FUZZ_CHECK instead of an exception.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  FUZZ_CHECK(!ec);
  return value;
}

// The view points into `object`, which must outlive it. A missing key or a value that is not a
// string throws, which ends the run as a finding too.
std::string_view Text(const boost::json::object& object, std::string_view key) {
  return object.at(key).as_string();
}

// The writer escapes what a browser or a log could misread.
void CheckEscaped(std::string_view json) {
  FUZZ_CHECK(!qv::fuzz::HasAnyOf(json, "<>&"));
  // U+2028 and U+2029 may stand raw in a JSON string, so StrictParse would let them through; only
  // this search finds them.
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);
  // Where char is signed, the byte 0xC3 reads as -61 and would fail the comparison without the
  // cast.
  for (const char c : json) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

void CheckEncoding(std::string_view text) {
  const std::string valid = qv::utf8::ToValid(text);
  FUZZ_CHECK(qv::utf8::ToValid(valid) == valid);
  const std::string encoded = qv::tunnel::EncodeResponse(
      {.request_id = text, .status_code = 502, .body = text});
  CheckEscaped(encoded);
  const boost::json::object object = StrictParse(encoded).as_object();
  // Had a quote in `text` ended its string early, the rest could add a member; the count would
  // show it.
  FUZZ_CHECK(object.size() == 3);
  FUZZ_CHECK(Text(object, "request_id") == valid);
  FUZZ_CHECK(object.at("status_code").as_int64() == 502);
  FUZZ_CHECK(Text(object, "body") == valid);
  const std::string error = qv::ErrorObject(text);
  CheckEscaped(error);
  FUZZ_CHECK(Text(StrictParse(error).as_object(), "error") == valid);
}

// An event written back as JSON decodes to the same event.
void CheckRoundTrip(const qv::tunnel::Message& msg) {
  // A repeated name ends the check for the whole event, not just for that header: as members of
  // one object the two would share a key.
  for (std::size_t i = 0; i < msg.headers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Distinct keys may read alike once bad bytes became U+FFFD.
      if (msg.headers[i].first == msg.headers[j].first) return;
    }
  }
  std::string json = "{";
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"request_id", &msg.request_id},
      {"method", &msg.method},
      {"path", &msg.path},
      {"body", &msg.body},
      {"provider", &msg.provider},
      {"event_type", &msg.event_type},
  };
  for (const auto& [key, value] : fields) {
    qv::AppendJsonString(json, key);
    json += ':';
    qv::AppendJsonString(json, *value);
    // The comma is right after the last field too, since "headers" follows it.
    json += ',';
  }
  json += "\"headers\":{";
  for (const auto& [name, value] : msg.headers) {
    // A '{' at the end can only be the one that opened the object: after a value stands its
    // closing quote, even when the value itself ends in '{'.
    if (json.back() != '{') json += ',';
    qv::AppendJsonString(json, name);
    json += ':';
    qv::AppendJsonString(json, value);
  }
  json += "}}";
  const auto again = qv::tunnel::DecodeEvent(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->request_id == msg.request_id);
  FUZZ_CHECK(again->method == msg.method);
  FUZZ_CHECK(again->path == msg.path);
  FUZZ_CHECK(again->body == msg.body);
  FUZZ_CHECK(again->provider == msg.provider);
  FUZZ_CHECK(again->event_type == msg.event_type);
  FUZZ_CHECK(again->headers == msg.headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Both decoders see every input, but the check runs one way: a message that is no event is no
  // failure.
  const auto event = qv::tunnel::DecodeEvent(text);
  const auto message = qv::tunnel::DecodeMessage(text);
  if (event) {
    // An event is a valid Message, read the same way.
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(event->request_id == message->request_id);
    FUZZ_CHECK(event->headers == message->headers);
    FUZZ_CHECK(event->body == message->body);
    for (const std::string* field :
         {&event->request_id, &event->method, &event->path, &event->body,
          &event->provider, &event->event_type}) {
      FUZZ_CHECK(IsValidUtf8(*field));
    }
    for (const auto& [name, value] : event->headers) {
      FUZZ_CHECK(IsValidUtf8(name));
      FUZZ_CHECK(IsValidUtf8(value));
    }
    CheckRoundTrip(*event);
  }

  if (const auto connected = qv::tunnel::DecodeConnected(text)) {
    FUZZ_CHECK(IsValidUtf8(connected->type));
    FUZZ_CHECK(IsValidUtf8(connected->token));
    FUZZ_CHECK(IsValidUtf8(connected->tunnel_url));
  } else {
    FUZZ_CHECK(!connected.error().message().empty());
  }

  // Also runs on bytes both decoders refused, so the writer meets invalid UTF-8 that decoded
  // fields never hold.
  CheckEncoding(text);
  return 0;
}
