// An event turned into a local HTTP request: BuildLocalRequest on a Message
// made of the input. Whatever it accepts must be safe to write as an
// HTTP/1.1 request, with exactly the fields the rules give.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/build_config.h"
#include "local/request.h"

namespace {

constexpr int kPort = 3000;

// What of a relayed event makes its local request.
struct Event {
  std::string method;
  std::string path;
  qv::local::HeaderList headers;
  std::string body;
};

Event MessageFrom(FuzzedDataProvider& in) {
  Event msg;
  msg.method = in.ConsumeRandomLengthString(24);
  msg.path = in.ConsumeRandomLengthString(512);
  const int fields = in.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < fields; ++i) {
    std::string name = in.ConsumeRandomLengthString(40);
    std::string value = in.ConsumeRandomLengthString(120);
    msg.headers.emplace_back(std::move(name), std::move(value));
  }
  msg.body = in.ConsumeRemainingBytesAsString();
  return msg;
}

void CheckTarget(std::string_view target) {
  FUZZ_CHECK(!target.empty() && target.front() == '/');
  FUZZ_CHECK(!qv::fuzz::HasFramingByte(target));
  for (const char c : target) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Controls are refused; spaces and non-ASCII bytes are percent-encoded.
    FUZZ_CHECK(u > 0x20 && u < 0x7F);
  }
  FUZZ_CHECK(target.find('#') == std::string_view::npos);
}

bool IsFramingOrHopByHop(std::string_view name) {
  for (const std::string_view dropped :
       {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection",
        "Keep-Alive", "Proxy-Connection", "TE", "Upgrade"}) {
    if (qv::fuzz::EqualsIgnoringCase(name, dropped)) return true;
  }
  return false;
}

// Whether `name` is one of the comma-separated options of `connection`
// (spaces and tabs around each option ignored).
bool NamedIn(std::string_view connection, std::string_view name) {
  while (true) {
    const std::size_t comma = connection.find(',');
    std::string_view option = connection.substr(0, comma);
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
      option.remove_prefix(1);
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
      option.remove_suffix(1);
    if (qv::fuzz::EqualsIgnoringCase(option, name)) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

bool HasField(const qv::local::HeaderList& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (qv::fuzz::EqualsIgnoringCase(field.first, name)) return true;
  }
  return false;
}

// The value that the last field of the event named `name` carries.
const std::string* LastValue(const qv::local::HeaderList& headers,
                             std::string_view name) {
  const std::string* value = nullptr;
  for (const auto& field : headers) {
    if (qv::fuzz::EqualsIgnoringCase(field.first, name)) value = &field.second;
  }
  return value;
}

// Fields that are never passed on: those whose values follow from the
// request sent, the hop-by-hop ones, and those the event's last Connection
// field names.
bool IsDropped(std::string_view name, const qv::local::HeaderList& event) {
  if (IsFramingOrHopByHop(name)) return true;
  const std::string* connection = LastValue(event, "Connection");
  return connection != nullptr && NamedIn(*connection, name);
}

// Spaces and tabs around a value are no part of it.
std::string_view Trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

void CheckHeaders(const qv::local::LocalRequest& request, const Event& msg) {
  const auto& fields = request.headers;
  FUZZ_CHECK(!fields.empty());
  FUZZ_CHECK(fields[0].first == "Host");
  FUZZ_CHECK(fields[0].second == "localhost:" + std::to_string(kPort));
  // The event's fields, up to the forced Content-Type.
  std::size_t i = 1;
  bool event_user_agent = false;
  for (; i < fields.size() && fields[i].first != "Content-Type"; ++i) {
    const auto& [name, value] = fields[i];
    FUZZ_CHECK(qv::fuzz::IsHttpToken(name));
    FUZZ_CHECK(qv::local::CanonicalHeaderName(name) == name);
    FUZZ_CHECK(!qv::fuzz::HasFramingByte(value));
    FUZZ_CHECK(!IsDropped(name, msg.headers));
    for (std::size_t j = 1; j < i; ++j)
      FUZZ_CHECK(!qv::fuzz::EqualsIgnoringCase(fields[j].first, name));
    // A later duplicate replaces an earlier one.
    const std::string* last = LastValue(msg.headers, name);
    FUZZ_CHECK(last != nullptr && Trimmed(*last) == value);
    event_user_agent |= name == "User-Agent";
  }
  FUZZ_CHECK(i < fields.size() && fields[i].second == "application/json");
  ++i;
  // Every field of the event is sent, but for those the rules replace.
  for (const auto& [name, value] : msg.headers) {
    bool sent = false;
    for (std::size_t j = 1; j + 1 < i; ++j)
      sent |= qv::fuzz::EqualsIgnoringCase(fields[j].first, name);
    FUZZ_CHECK(sent || IsDropped(name, msg.headers) ||
               qv::fuzz::EqualsIgnoringCase(name, "Content-Type"));
  }
  // What the client adds, in this order.
  const std::string user_agent =
      "getquorvanel/" + std::string(qv::build_config::kVersion);
  const bool want_gzip = !HasField(msg.headers, "Accept-Encoding") &&
                         !HasField(msg.headers, "Range") &&
                         request.method != "HEAD";
  const bool states_length =
      !request.body.empty() ||
      (request.method != "GET" && request.method != "HEAD");
  qv::local::HeaderList added;
  if (!event_user_agent) added.emplace_back("User-Agent", user_agent);
  if (want_gzip) added.emplace_back("Accept-Encoding", "gzip");
  if (states_length)
    added.emplace_back("Content-Length", std::to_string(request.body.size()));
  FUZZ_CHECK(qv::local::HeaderList(fields.begin() + i, fields.end()) == added);
  FUZZ_CHECK(request.accept_gzip == want_gzip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Event msg = MessageFrom(in);

  auto request = qv::local::BuildLocalRequest(msg.method, msg.path, msg.headers,
                                              msg.body, kPort);
  if (!request) {
    if (request.error().code == qv::Errc::kBadTarget) {
      FUZZ_CHECK(request.error().message() == qv::local::kCreateRequestFailure);
      return 0;
    }
    FUZZ_CHECK(request.error().code == qv::Errc::kBadField);
    // Only a name that is no token or a value with a control character fails.
    bool bad_field = false;
    for (const auto& [name, value] : msg.headers) {
      bool control = false;
      for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        control |= (u < 0x20 && u != '\t') || u == 0x7F;
      }
      bad_field |= !qv::fuzz::IsHttpToken(name) || control;
    }
    FUZZ_CHECK(bad_field);
    return 0;
  }
  FUZZ_CHECK(request->method == (msg.method.empty() ? "GET" : msg.method));
  FUZZ_CHECK(qv::fuzz::IsHttpToken(request->method));
  FUZZ_CHECK(request->server.port == kPort);
  FUZZ_CHECK(request->body == msg.body);
  CheckTarget(request->target);
  CheckHeaders(*request, msg);
  return 0;
}
