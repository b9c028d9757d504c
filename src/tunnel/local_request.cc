/*
 * Turns a Message into an HTTP request for a server on localhost. BuildLocalRequest checks the
 * method, encodes the path and parses the finished URL again to confirm where it points.
 * AddHeaders then validates and merges header fields; it runs second because its gzip decision
 * reads the method set by the first step.
 */
#include "tunnel/local_request.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace tunnel {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  // The punctuation HTTP allows in a token; separators such as space, colon and slash are refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Percent-encodes what may not stand in a request line (spaces and bytes
// above 0x7F); fails on control characters and on a "%" that starts no
// escape before the query, as neither can be sent faithfully.
Result<std::string> EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Without a "?" or "#" this is npos, so escapes are checked through the whole path.
  const std::size_t query = path.find_first_of("?#");
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(Error{"control character in path"});
    // Both hex digits must lie inside the path: in "/a%4" the "%" is at 2 and the size is 4, so 2
    // + 2 >= 4 fails it. A valid escape is copied as it is, not encoded twice.
    if (c == '%' && i < query &&
        (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2]))) {
      return std::unexpected(Error{"invalid escape in path"});
    }
    if (c == ' ' || c >= 0x80) {
      // High and low half of the byte each give one digit: a space becomes "%20", 0xC3 becomes
      // "%C3".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// True when `url` reads as http://localhost:`port` with no user information.
bool NamesLocalOrigin(const std::string& url, int port) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_PATH_AS_IS) != CURLUE_OK) {
    return false;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK)
      return std::nullopt;
    std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
  };
  // The path directly follows the port in the URL, so it can change the origin. With port 3000,
  // the path "1/x" gives port 30001, and "@example.com/" turns "localhost:3000" into user
  // information. A missing part is nullopt, which equals no string.
  return part(CURLUPART_HOST) == "localhost" &&
         part(CURLUPART_PORT) == std::to_string(port) &&
         !part(CURLUPART_USER) && !part(CURLUPART_PASSWORD) &&
         !part(CURLUPART_OPTIONS);
}

// Tab and bytes above 0x7F pass. CR and LF must not, since they would end the field line and start
// another.
bool IsValidFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The comparison is case-sensitive, so the name must have gone through CanonicalHeaderName first.
bool IsDroppedHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" ||
         canonical == "Transfer-Encoding" || canonical == "Trailer";
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Capitalises the first letter and each letter after a "-", and lowers the others: "x-API-key"
// becomes "X-Api-Key". A name that is no token comes back unchanged.
std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

Result<LocalRequest> BuildLocalRequest(const Message& msg, int port) {
  const auto fail = [] {
    // Every failure here gives the same text, so the specific cause from EncodePath is not passed
    // on.
    return std::unexpected(Error{std::string(kCreateRequestFailure)});
  };
  LocalRequest request;
  request.started = std::chrono::steady_clock::now();
  request.method = msg.Method.empty() ? "GET" : msg.Method;
  if (!IsToken(request.method)) return fail();
  const auto path = EncodePath(msg.Path);
  if (!path) return fail();
  request.url = fmt::format("http://localhost:{}{}", port, *path);
  if (!NamesLocalOrigin(request.url, port)) return fail();
  request.body = msg.Body;
  return request;
}

// Fields are merged one by one, so on failure those before the invalid one stay in the request.
Result<void> AddHeaders(LocalRequest& request, const HeaderList& headers) {
  bool has_accept_encoding = false, has_range = false;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return std::unexpected(
          Error{fmt::format("invalid header field name \"{}\"", name)});
    }
    const std::string canonical = CanonicalHeaderName(name);
    if (!IsValidFieldValue(value)) {
      return std::unexpected(Error{
          fmt::format("invalid header field value for \"{}\"", canonical)});
    }
    // Both flags reflect only the headers of this call, whatever their values are.
    has_accept_encoding |= canonical == "Accept-Encoding";
    has_range |= canonical == "Range";
    if (IsDroppedHeader(canonical)) continue;
    auto& fields = request.headers;
    // A repeated name keeps its first position but takes the last value, even when the spellings
    // differ in case, as in "accept" and "Accept".
    const auto same = std::find_if(
        fields.begin(), fields.end(),
        [&](const auto& field) { return field.first == canonical; });
    if (same != fields.end()) {
      same->second = value;
    } else {
      fields.emplace_back(canonical, value);
    }
  }
  // A Content-Type from the headers is discarded, so the request carries exactly one, always JSON.
  std::erase_if(request.headers, [](const auto& field) {
    return field.first == "Content-Type";
  });
  request.headers.emplace_back("Content-Type", "application/json");
  // Gzip is accepted on the request's own account only if the headers name no encoding themselves.
  // A range counts bytes of the encoded form, and a HEAD answer has no body to decode.
  request.accept_gzip =
      !has_accept_encoding && !has_range && request.method != "HEAD";
  return {};
}

}  // namespace tunnel
