// The relay's records: DecodeEvent and DecodeConnected on any bytes, and the
// JSON writer on what they return and on the raw bytes.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/records.h"

namespace {

bool IsValidUtf8(std::string_view text) {
  return tunnel::ToValidUtf8(text) == text;
}

// Parses strictly (invalid UTF-8 refused): what any JSON reader accepts.
boost::json::value StrictParse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  FUZZ_CHECK(!ec);
  return value;
}

std::string_view Text(const boost::json::object& object, std::string_view key) {
  return object.at(key).as_string();
}

// The writer escapes what a browser or a log could misread.
void CheckEscaped(std::string_view json) {
  FUZZ_CHECK(!fuzz::HasAnyOf(json, "<>&"));
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);
  for (const char c : json) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

void CheckEncoding(std::string_view text) {
  const std::string valid = tunnel::ToValidUtf8(text);
  FUZZ_CHECK(tunnel::ToValidUtf8(valid) == valid);
  const std::string encoded = tunnel::EncodeResponse(
      {.RequestID = text, .StatusCode = 502, .Body = text});
  CheckEscaped(encoded);
  const boost::json::object object = StrictParse(encoded).as_object();
  FUZZ_CHECK(object.size() == 3);
  FUZZ_CHECK(Text(object, "request_id") == valid);
  FUZZ_CHECK(object.at("status_code").as_int64() == 502);
  FUZZ_CHECK(Text(object, "body") == valid);
  const std::string error = tunnel::ErrorObject(text);
  CheckEscaped(error);
  FUZZ_CHECK(Text(StrictParse(error).as_object(), "error") == valid);
}

// An event written back as JSON decodes to the same event.
void CheckRoundTrip(const tunnel::Message& msg) {
  for (std::size_t i = 0; i < msg.Headers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Distinct keys may read alike once bad bytes became U+FFFD.
      if (msg.Headers[i].first == msg.Headers[j].first) return;
    }
  }
  std::string json = "{";
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"request_id", &msg.RequestID},
      {"method", &msg.Method},
      {"path", &msg.Path},
      {"body", &msg.Body},
      {"provider", &msg.Provider},
      {"event_type", &msg.EventType},
  };
  for (const auto& [key, value] : fields) {
    tunnel::AppendJsonString(json, key);
    json += ':';
    tunnel::AppendJsonString(json, *value);
    json += ',';
  }
  json += "\"headers\":{";
  for (const auto& [name, value] : msg.Headers) {
    if (json.back() != '{') json += ',';
    tunnel::AppendJsonString(json, name);
    json += ':';
    tunnel::AppendJsonString(json, value);
  }
  json += "}}";
  const auto again = tunnel::DecodeEvent(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->RequestID == msg.RequestID);
  FUZZ_CHECK(again->Method == msg.Method);
  FUZZ_CHECK(again->Path == msg.Path);
  FUZZ_CHECK(again->Body == msg.Body);
  FUZZ_CHECK(again->Provider == msg.Provider);
  FUZZ_CHECK(again->EventType == msg.EventType);
  FUZZ_CHECK(again->Headers == msg.Headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto event = tunnel::DecodeEvent(text);
  const auto message = tunnel::DecodeMessage(text);
  if (event) {
    // An event is a valid Message, read the same way.
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(event->RequestID == message->RequestID);
    FUZZ_CHECK(event->Headers == message->Headers);
    FUZZ_CHECK(event->Body == message->Body);
    for (const std::string* field :
         {&event->RequestID, &event->Method, &event->Path, &event->Body,
          &event->Provider, &event->EventType}) {
      FUZZ_CHECK(IsValidUtf8(*field));
    }
    for (const auto& [name, value] : event->Headers) {
      FUZZ_CHECK(IsValidUtf8(name));
      FUZZ_CHECK(IsValidUtf8(value));
    }
    CheckRoundTrip(*event);
  }

  if (const auto connected = tunnel::DecodeConnected(text)) {
    FUZZ_CHECK(IsValidUtf8(connected->Type));
    FUZZ_CHECK(IsValidUtf8(connected->Token));
    FUZZ_CHECK(IsValidUtf8(connected->TunnelURL));
  } else {
    FUZZ_CHECK(!connected.error().message().empty());
  }

  CheckEncoding(text);
  return 0;
}
