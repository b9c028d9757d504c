#include "local/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/ascii.h"
#include "common/percent.h"

namespace qv::local {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Percent-encodes what may not stand in a request line (spaces and bytes
// above 0x7F); fails on control characters and on a "%" that starts no
// escape before the query, as neither can be sent faithfully.
Result<std::string> EncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const std::size_t query = path.find_first_of("?#");
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(Error{"control character in path"});
    if (c == ' ' || c >= 0x80) {
      percent::AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (percent::HasMalformedEscape(path.substr(0, query))) {
    return std::unexpected(Error{"invalid escape in path"});
  }
  return out;
}

// The event's path is appended to "http://localhost:PORT": anything but
// "/", "?", "#" or nothing at its start would run into the authority and
// change the port, the host or the user information.
bool KeepsLocalOrigin(std::string_view path) {
  return path.empty() || path[0] == '/' || path[0] == '?' || path[0] == '#';
}

// The request line's target for an encoded path that keeps the origin.
std::string TargetOf(std::string path) {
  path.erase(std::min(path.find('#'), path.size()));
  if (path.empty() || path[0] == '?') path.insert(0, 1, '/');
  return path;
}

bool IsValidFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Fields whose values follow from the request the client sends, and the
// hop-by-hop fields, which belong to the connection between the sender and
// the relay and are never passed on by an intermediary.
bool IsDroppedHeader(std::string_view canonical) {
  for (const std::string_view name :
       {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection",
        "Keep-Alive", "Proxy-Connection", "Te", "Upgrade"}) {
    if (canonical == name) return true;
  }
  return false;
}

// The canonical names that the event's Connection field (the last one, as
// a later duplicate replaces an earlier one) declares hop-by-hop.
std::vector<std::string> ConnectionOptions(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (!ascii::EqualsIgnoringCase(name, "Connection")) continue;
    names.clear();
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view option = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!option.empty() &&
             (option.front() == ' ' || option.front() == '\t'))
        option.remove_prefix(1);
      while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
        option.remove_suffix(1);
      if (IsToken(option)) names.push_back(CanonicalHeaderName(option));
    }
  }
  return names;
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

Result<LocalRequest> BuildLocalRequest(std::string_view method,
                                       std::string_view path, int port) {
  const auto fail = [] {
    return std::unexpected(Error{std::string(kCreateRequestFailure)});
  };
  LocalRequest request;
  request.started = std::chrono::steady_clock::now();
  request.method = method.empty() ? "GET" : std::string(method);
  if (!IsToken(request.method)) return fail();
  if (!KeepsLocalOrigin(path)) return fail();
  auto encoded = EncodePath(path);
  if (!encoded) return fail();
  request.port = port;
  request.target = TargetOf(std::move(*encoded));
  return request;
}

Result<void> AddHeaders(LocalRequest& request, const HeaderList& headers) {
  bool has_accept_encoding = false, has_range = false;
  auto& fields = request.headers;
  // Where each canonical name stands in `fields`, so that a later duplicate
  // replaces an earlier one in constant time, however many fields come.
  std::unordered_map<std::string_view, std::size_t> index;
  const std::vector<std::string> connection_options =
      ConnectionOptions(headers);
  fields.reserve(fields.size() + headers.size() + 1);
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return std::unexpected(
          Error{fmt::format("invalid header field name \"{}\"", name)});
    }
    std::string canonical = CanonicalHeaderName(name);
    if (!IsValidFieldValue(value)) {
      return std::unexpected(Error{
          fmt::format("invalid header field value for \"{}\"", canonical)});
    }
    has_accept_encoding |= canonical == "Accept-Encoding";
    has_range |= canonical == "Range";
    if (IsDroppedHeader(canonical) || canonical == "Content-Type" ||
        std::ranges::find(connection_options, canonical) !=
            connection_options.end()) {
      continue;
    }
    if (const auto same = index.find(canonical); same != index.end()) {
      fields[same->second].second = value;
      continue;
    }
    fields.emplace_back(std::move(canonical), value);
    // The view stays valid: `fields` was reserved and never reallocates.
    index.emplace(fields.back().first, fields.size() - 1);
  }
  fields.emplace_back("Content-Type", "application/json");
  request.accept_gzip =
      !has_accept_encoding && !has_range && request.method != "HEAD";
  return {};
}

}  // namespace qv::local
