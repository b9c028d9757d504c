#include "local/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/ascii.h"
#include "common/build_config.h"
#include "common/http_token.h"
#include "common/percent.h"
#include "local/internal/redirect.h"

namespace qv::local {

const std::string kUserAgent =
    "getquorvanel/" + std::string(build_config::kVersion);

namespace {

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
      return std::unexpected(Error::Failure("control character in path"));
    if (c == ' ' || c >= 0x80) {
      percent::AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (percent::HasMalformedEscape(path.substr(0, query))) {
    return std::unexpected(Error::Failure("invalid escape in path"));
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
std::vector<std::string> ConnectionOptions(const HeaderList& fields) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) {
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
      if (IsHttpToken(option)) names.push_back(CanonicalHeaderName(option));
    }
  }
  return names;
}

// Appends the event's fields to `out` by canonical name (a later duplicate
// replaces an earlier one) without those the rules drop or replace; tells
// which of the fields that decide what the client adds the event had.
struct EventFieldsSeen {
  bool accept_encoding = false;
  bool range = false;
  bool user_agent = false;
  std::string_view content_type;  // the last one's value; empty: none
};
Result<EventFieldsSeen> AppendEventFields(const HeaderList& fields,
                                          HeaderList& out) {
  EventFieldsSeen seen;
  // Where each canonical name stands in `out`, so that a later duplicate
  // replaces an earlier one in constant time, however many fields come.
  std::unordered_map<std::string_view, std::size_t> index;
  const std::vector<std::string> connection_options = ConnectionOptions(fields);
  for (const auto& [name, raw_value] : fields) {
    if (!IsHttpToken(name)) {
      return std::unexpected(
          Error::Coded(Errc::kBadField,
                       fmt::format("invalid header field name \"{}\"", name)));
    }
    std::string canonical = CanonicalHeaderName(name);
    const std::string_view value = ascii::Trim(raw_value);
    if (!IsValidFieldValue(value)) {
      return std::unexpected(Error::Coded(
          Errc::kBadField,
          fmt::format("invalid header field value for \"{}\"", canonical)));
    }
    seen.accept_encoding |= canonical == "Accept-Encoding";
    seen.range |= canonical == "Range";
    if (canonical == "Content-Type") seen.content_type = value;
    if (IsDroppedHeader(canonical) || canonical == "Content-Type" ||
        std::ranges::find(connection_options, canonical) !=
            connection_options.end()) {
      continue;
    }
    seen.user_agent |= canonical == "User-Agent";
    if (const auto same = index.find(canonical); same != index.end()) {
      out[same->second].second.assign(value);
      continue;
    }
    out.emplace_back(std::move(canonical), std::string(value));
    // The view stays valid: `out` was reserved and never reallocates.
    index.emplace(out.back().first, out.size() - 1);
  }
  return seen;
}

// Content-Length is stated where a body is expected, or there is one.
void SetBody(LocalRequest& request, std::string body) {
  std::erase_if(request.headers, [](const auto& field) {
    return field.first == "Content-Length";
  });
  if (!body.empty() || (request.method != "GET" && request.method != "HEAD"))
    request.headers.emplace_back("Content-Length", std::to_string(body.size()));
  request.body = std::move(body);
}

}  // namespace

std::vector<std::string> AddedFieldNames(const LocalRequest& request) {
  std::vector<std::string> added;
  for (const auto& [name, value] : request.headers) {
    if (name == "Host" || name == "Content-Length" ||
        (name == "User-Agent" && value == kUserAgent) ||
        (name == "Accept-Encoding" && request.accept_gzip)) {
      added.push_back(name);
    }
  }
  return added;
}


std::string CanonicalHeaderName(std::string_view name) {
  if (!IsHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

Result<LocalRequest> BuildLocalRequest(std::string_view method,
                                       std::string_view path,
                                       const HeaderList& fields,
                                       std::string body,
                                       const LocalServer& server) {
  const auto fail = [] {
    return std::unexpected(
        Error::Coded(Errc::kBadTarget, std::string(kCreateRequestFailure)));
  };
  LocalRequest request;
  request.started = std::chrono::steady_clock::now();
  request.method = method.empty() ? "GET" : std::string(method);
  if (!IsHttpToken(request.method)) return fail();
  if (!KeepsLocalOrigin(path)) return fail();
  auto encoded = EncodePath(path);
  if (!encoded) return fail();
  request.server = server;
  request.target = TargetOf(std::move(*encoded));

  HeaderList& out = request.headers;
  out.reserve(fields.size() + 5);  // Host and what is added after the event's
  out.emplace_back("Host", HostField(server));
  const auto seen = AppendEventFields(fields, out);
  if (!seen) return std::unexpected(seen.error());
  // The relay service labels every body JSON; a form handler needs the
  // sender's own label, when the developer asks for it.
  out.emplace_back("Content-Type",
                   server.keep_content_type && !seen->content_type.empty()
                       ? std::string(seen->content_type)
                       : std::string("application/json"));
  if (!seen->user_agent) out.emplace_back("User-Agent", kUserAgent);
  request.accept_gzip =
      !seen->accept_encoding && !seen->range && request.method != "HEAD";
  if (request.accept_gzip) out.emplace_back("Accept-Encoding", "gzip");
  SetBody(request, std::move(body));
  return request;
}

Result<LocalRequest> ChangeLocalRequest(LocalRequest request,
                                        RequestChanges changes) {
  std::string method = changes.method.value_or(request.method);
  std::string body =
      changes.body ? std::move(*changes.body) : std::move(request.body);
  if (changes.fields) {
    // The target as sent is its own encoding: built anew, it stays as it is.
    return BuildLocalRequest(method, changes.path.value_or(request.target),
                             *changes.fields, std::move(body), request.server);
  }
  const auto fail = [] {
    return std::unexpected(
        Error::Coded(Errc::kBadTarget, std::string(kCreateRequestFailure)));
  };
  if (method.empty()) method = "GET";
  if (!IsHttpToken(method)) return fail();
  request.method = std::move(method);
  if (changes.path) {
    if (!KeepsLocalOrigin(*changes.path)) return fail();
    auto encoded = EncodePath(*changes.path);
    if (!encoded) return fail();
    request.target = TargetOf(std::move(*encoded));
  }
  SetBody(request, std::move(body));
  request.started = std::chrono::steady_clock::now();
  return request;
}

void FollowRedirect(LocalRequest& request, const RedirectHop& hop) {
  auto& fields = request.headers;
  // Credentials stay with the host name they were meant for.
  if (ChangesHostName(FieldValue(request, "Host"), hop.host)) {
    std::erase_if(fields, [](const auto& field) {
      return field.first == "Authorization" ||
             field.first == "Www-Authenticate" || field.first == "Cookie" ||
             field.first == "Cookie2";
    });
  }
  // The new Host goes after the other fields.
  std::erase_if(fields,
                [](const auto& field) { return field.first == "Host"; });
  fields.emplace_back("Host", hop.host);
  request.target = hop.target;
  if (hop.becomes_get) {
    request.method = "GET";
    SetBody(request, {});
  }
}

std::string_view FieldValue(const LocalRequest& request,
                            std::string_view canonical) {
  for (const auto& [name, value] : request.headers) {
    if (name == canonical) return value;
  }
  return {};
}

bool IsReplayable(const LocalRequest& request) {
  const std::string_view method = request.method;
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" ||
      method == "TRACE")
    return true;
  return std::ranges::any_of(request.headers, [](const auto& field) {
    return ascii::EqualsIgnoringCase(field.first, "Idempotency-Key");
  });
}

// Beast's serializer hands the socket a few buffers per field and walks them
// again after every partial write: tens of thousands of fields then cost
// seconds of the event loop. One block costs one pass.
std::string HeaderBlock(const LocalRequest& request) {
  std::size_t size = request.method.size() + request.target.size() + 14;
  for (const auto& [name, value] : request.headers)
    size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace qv::local
