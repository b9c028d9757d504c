// An event turned into a local HTTP request: BuildLocalRequest and
// AddHeaders on a Message made of the input. Whatever they accept must be
// safe to write as an HTTP/1.1 request.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "local/request.h"

namespace {

constexpr int kPort = 3000;

qv::tunnel::Message MessageFrom(FuzzedDataProvider& in) {
  qv::tunnel::Message msg;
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

bool HasField(const qv::tunnel::HeaderList& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (qv::fuzz::EqualsIgnoringCase(field.first, name)) return true;
  }
  return false;
}

// The value that the last field of the event named `name` carries.
const std::string* LastValue(const qv::tunnel::HeaderList& headers,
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
bool IsDropped(std::string_view name, const qv::tunnel::HeaderList& event) {
  if (IsFramingOrHopByHop(name)) return true;
  const std::string* connection = LastValue(event, "Connection");
  return connection != nullptr && NamedIn(*connection, name);
}

void CheckHeaders(const qv::local::LocalRequest& request,
                  const qv::tunnel::Message& msg) {
  int content_types = 0;
  const auto& fields = request.headers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    FUZZ_CHECK(qv::fuzz::IsHttpToken(name));
    FUZZ_CHECK(qv::local::CanonicalHeaderName(name) == name);
    FUZZ_CHECK(!qv::fuzz::HasFramingByte(value));
    FUZZ_CHECK(!IsDropped(name, msg.headers));
    for (std::size_t j = 0; j < i; ++j)
      FUZZ_CHECK(!qv::fuzz::EqualsIgnoringCase(fields[j].first, name));
    if (qv::fuzz::EqualsIgnoringCase(name, "Content-Type")) {
      ++content_types;
      FUZZ_CHECK(value == "application/json");
    } else {
      // A later duplicate replaces an earlier one.
      const std::string* last = LastValue(msg.headers, name);
      FUZZ_CHECK(last != nullptr && *last == value);
    }
  }
  FUZZ_CHECK(content_types == 1);
  // Every field of the event is sent, but for those the rules replace.
  for (const auto& [name, value] : msg.headers) {
    FUZZ_CHECK(IsDropped(name, msg.headers) || HasField(fields, name));
  }
  const bool want_gzip = !HasField(msg.headers, "Accept-Encoding") &&
                         !HasField(msg.headers, "Range") &&
                         request.method != "HEAD";
  FUZZ_CHECK(request.accept_gzip == want_gzip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const qv::tunnel::Message msg = MessageFrom(in);

  auto request = qv::local::BuildLocalRequest(msg.method, msg.path, kPort);
  if (!request) {
    FUZZ_CHECK(request.error().message() == qv::local::kCreateRequestFailure);
    return 0;
  }
  FUZZ_CHECK(request->method == (msg.method.empty() ? "GET" : msg.method));
  FUZZ_CHECK(qv::fuzz::IsHttpToken(request->method));
  FUZZ_CHECK(request->port == kPort);
  FUZZ_CHECK(request->body.empty());  // the caller moves the body in
  CheckTarget(request->target);

  const auto added = qv::local::AddHeaders(*request, msg.headers);
  if (!added) {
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
  CheckHeaders(*request, msg);
  return 0;
}
