#include "tunnel/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/percent.h"

namespace qv::tunnel {
namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

// The characters RFC 3986 lets stand as they are in the user information,
// the path and query, and a host name; with '%', as escapes stay as written.
constexpr lut_chars kUserinfoChars =
    urls::unreserved_chars + urls::sub_delim_chars + lut_chars(":%");
constexpr lut_chars kTargetChars = urls::pchars + lut_chars("/?%");
constexpr lut_chars kHostChars =
    urls::unreserved_chars + urls::sub_delim_chars + lut_chars("%");

std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

// True when an entry of NO_PROXY covers `host`:`port`. An entry is "*", a
// host name (which also covers its subdomains; a leading "." or "*." is
// allowed), or an IP address, each optionally with ":port".
bool NoProxyCovers(std::string_view no_proxy, const std::string& host,
                   std::string_view port) {
  const std::string h = ascii::ToLower(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = ascii::ToLower(no_proxy.substr(start, end - start));
    start = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.erase(0, 1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
      entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Split off a port, minding bracketed IPv6 literals.
    std::string entry_port;
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos &&
        entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    } else if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() &&
          entry[close + 1] == ':') {
        entry_port = entry.substr(close + 2);
      }
      entry = entry.substr(
          1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (h.ends_with(entry) || h == entry.substr(1)) return true;
    } else if (h == entry || h.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

// The "user:password@host:port" part of `url`; `url` holds "://".
std::string_view AuthorityOf(std::string_view url) {
  const std::string_view rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A "/", "?" or "#" in a user name or password ends the authority early; an
// "@" after it is the sign.
bool HasAtAfterAuthority(std::string_view url) {
  const std::size_t end = url.find("://") + 3 + AuthorityOf(url).size();
  return url.find('@', end) != std::string_view::npos;
}

constexpr std::string_view kUnencodedDelimiter =
    "a \"/\", \"?\" or \"#\" in the user name or password must be "
    "percent-encoded";

// Appends `text`, percent-encoding the printable and non-ASCII bytes that
// `allowed` lacks; spaces and control bytes are left for the parser to refuse.
void AppendEncoded(std::string& out, std::string_view text,
                   const lut_chars& allowed) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (allowed(c) || byte <= 0x20 || byte == 0x7f) {
      out += c;
    } else {
      percent::AppendEscape(out, byte);
    }
  }
}

// Percent-encodes the characters that RFC 3986 refuses where they cannot be
// taken for a delimiter: in the user information (only the last "@" ends
// it), the path and the query, as browsers do, so that such URLs work. The
// fragment, never sent, goes.
std::string EncodeStrayCharacters(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  const std::string_view authority = AuthorityOf(url);
  const std::size_t at = authority.rfind('@');
  std::string out(url.substr(0, start + 3));
  if (at != std::string_view::npos) {
    AppendEncoded(out, authority.substr(0, at), kUserinfoChars);
  }
  out += authority.substr(at == std::string_view::npos ? 0 : at);
  const std::string_view target = url.substr(start + 3 + authority.size());
  AppendEncoded(out, target.substr(0, target.find('#')), kTargetChars);
  return out;
}

// Why Boost.URL refused `url`, in words that never quote it: it may hold
// the API key or proxy credentials.
std::string DescribeFault(std::string_view url) {
  if (percent::HasMalformedEscape(url.substr(0, url.find('#')))) {
    return "a \"%\" is not followed by two hex digits (write a literal % as "
           "%25)";
  }
  const std::string_view scheme = url.substr(0, url.find("://"));
  if (scheme.empty()) return "no scheme";
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST"
                               "UVWXYZ0123456789+-.") !=
          std::string_view::npos) {
    return "malformed scheme";
  }
  const std::string_view authority = AuthorityOf(url);
  const std::size_t at = authority.rfind('@');
  std::string_view host =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return "non-ASCII host names are not supported (use the xn-- form)";
    }
  }
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    const std::string_view address = host.substr(1, close - 1);
    if (close != std::string_view::npos &&
        address.find('%') != std::string_view::npos) {
      return "IPv6 zone IDs are not supported";
    }
    if (close == std::string_view::npos || !urls::parse_ipv6_address(address)) {
      return "invalid IPv6 address";
    }
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':'))
      return "only \":port\" may follow an IPv6 address";
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.find(':');
             colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // "::1:8080" or "fe80::1": an IPv6 address written without brackets.
    if (port.find(':') != std::string_view::npos &&
        std::ranges::all_of(host, hex::IsDigit)) {
      return "an IPv6 address needs brackets, as in [::1]:8080";
    }
  }
  if (!host.starts_with('[') &&
      !std::ranges::all_of(host, [](char c) { return kHostChars(c); })) {
    return "invalid host name";
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    if (HasAtAfterAuthority(url)) return std::string(kUnencodedDelimiter);
    return "port is not a number";
  }
  return "malformed URL";
}

// RFC 3986 5.2.4 on a path that is empty or starts with "/": "/a/./b/../c"
// becomes "/a/c", as browsers do.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool is_last = end == path.size();
    start = end + 1;
    if (segment == "." || segment == "..") {
      if (segment == ".." && !kept.empty()) kept.pop_back();
      if (is_last) kept.push_back("");  // "/a/.." is "/", not ""
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out;
}

// An absolute URL with an authority, as the relay and proxy settings use.
struct UrlParts {
  std::string scheme;     // lower case
  std::string host;       // without brackets, e.g. "::1"
  std::string host_port;  // "h", "h:8080", "[::1]:8080"
  std::string port;       // empty when not given
  bool has_userinfo = false;
  std::string user;  // percent-decoded
  std::string password;
  std::string target;  // path without dot segments, and query: at least "/"
};

// The host of `url` to dial (IPv6 without brackets, names percent-decoded),
// or why it cannot be dialled.
Result<std::string> HostOf(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::none:
      return std::unexpected(Error{"no host"});
    case urls::host_type::ipv4:
      return std::string(url.encoded_host());
    case urls::host_type::ipv6:
      return url.host_ipv6_address().to_string();
    case urls::host_type::ipvfuture:
      return std::unexpected(Error{"invalid IPv6 address"});
    case urls::host_type::name:
      break;
  }
  const std::string name = url.host();  // percent-decoded
  if (name.empty()) return std::unexpected(Error{"no host"});
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected(
          Error{"non-ASCII host names are not supported (use the xn-- form)"});
    }
    if (!urls::unreserved_chars(c)) {
      return std::unexpected(Error{"invalid host name"});
    }
  }
  // "127.1", "0x7f.0.0.1" and "2130706433" are 127.0.0.1, as browsers and
  // the C library read them.
  in_addr v4{};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_aton(name.c_str(), &v4) == 1 &&
      inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) {
    return std::string(text);
  }
  return name;
}

// The port of `url` without leading zeros, empty when not given ("h" or
// "h:"), or why it cannot be dialled.
Result<std::string> PortOf(const urls::url_view& url) {
  const std::string_view digits = url.port();  // Boost.URL allows only digits
  if (digits.empty()) return std::string();
  unsigned long number = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || number == 0 || number > 65535) {
    return std::unexpected(Error{"port out of range (1-65535)"});
  }
  return std::to_string(number);
}

// Reads `url`; the failure's text names the fault without quoting the URL.
Result<UrlParts> ParseUrl(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') return std::unexpected(Error{"contains a space"});
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(Error{"contains a control character"});
    }
  }
  if (url.find("://") == std::string_view::npos) {
    return std::unexpected(Error{"no \"://\" after the scheme"});
  }
  const std::string text = EncodeStrayCharacters(url);
  const auto parsed = urls::parse_uri(text);
  // Boost.URL 1.81 lets a path without a leading "/" follow the authority
  // ("h:8a" reads as port 8 and path "a"); RFC 3986 does not.
  if (!parsed || (!parsed->encoded_path().empty() &&
                  !parsed->encoded_path().starts_with('/'))) {
    return std::unexpected(Error{DescribeFault(url)});
  }
  const urls::url_view& view = *parsed;
  UrlParts parts;
  parts.scheme = ascii::ToLower(view.scheme());
  auto host = HostOf(view);
  if (!host) return std::unexpected(host.error());
  auto port = PortOf(view);
  if (!port) return std::unexpected(port.error());
  parts.host = std::move(*host);
  parts.port = std::move(*port);
  parts.host_port = view.host_type() == urls::host_type::ipv6
                        ? "[" + parts.host + "]"
                        : parts.host;
  if (!parts.port.empty()) parts.host_port += ":" + parts.port;
  parts.has_userinfo = view.has_userinfo();
  parts.user = view.user();
  parts.password = view.password();
  parts.target = RemoveDotSegments(view.encoded_path());
  if (parts.target.empty()) parts.target.push_back('/');
  if (view.has_query()) {
    parts.target += "?";
    parts.target += view.encoded_query();
  }
  return parts;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string h = ascii::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  const auto fail = [](const Error& cause) {
    return std::unexpected(Wrap("invalid server URL", cause));
  };
  if (url.find("://") == std::string_view::npos) {
    return fail({"it must start with ws:// or wss://"});
  }
  auto parts = ParseUrl(url);
  if (!parts) return fail(parts.error());
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return fail(
        {"unsupported scheme \"" + parts->scheme + "\" (use ws or wss)"});
  }
  Endpoint endpoint;
  endpoint.tls = parts->scheme == "wss";
  endpoint.host = std::move(parts->host);
  endpoint.host_port = std::move(parts->host_port);
  endpoint.port =
      parts->port.empty() ? (endpoint.tls ? "443" : "80") : parts->port;
  endpoint.target = std::move(parts->target);
  return endpoint;
}

std::string DialUrl(std::string_view server_url, std::string_view api_key) {
  if (api_key.empty()) return std::string(server_url);
  std::string url(server_url.substr(0, server_url.find('#')));
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "api_key=";
  for (const char c : api_key) {
    if (percent::IsUnreserved(c)) {
      url += c;
    } else {
      percent::AppendEscape(url, static_cast<std::uint8_t>(c));
    }
  }
  return url;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return {GetEnvAny("HTTP_PROXY", "http_proxy"),
          GetEnvAny("HTTPS_PROXY", "https_proxy"),
          GetEnvAny("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> SelectProxy(const Endpoint& endpoint,
                                         const ProxyEnvironment& env) {
  const std::string& setting = endpoint.tls ? env.https_proxy : env.http_proxy;
  if (setting.empty() || IsLoopbackHost(endpoint.host) ||
      NoProxyCovers(env.no_proxy, endpoint.host, endpoint.port)) {
    return std::optional<Proxy>();
  }
  const auto fail = [](const Error& cause) {
    return std::unexpected(Wrap("invalid proxy URL", cause));
  };
  const std::string with_scheme =
      setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto parts = ParseUrl(with_scheme);
  if (!parts) return fail(parts.error());
  // "http://u:p/w@proxy" reads as host "u" and a path; a proxy URL has no
  // use for a path, so an "@" there is a password cut short.
  if (HasAtAfterAuthority(with_scheme)) {
    return fail({std::string(kUnencodedDelimiter)});
  }
  Proxy proxy;
  if (parts->scheme == "http") {
    proxy.kind = Proxy::Kind::kHttpConnect;
  } else if (parts->scheme == "socks5" || parts->scheme == "socks5h") {
    proxy.kind = Proxy::Kind::kSocks5;
  } else {
    return fail({"unsupported scheme \"" + parts->scheme +
                 "\" (use http, socks5 or socks5h)"});
  }
  proxy.host = std::move(parts->host);
  proxy.port = parts->port.empty()
                   ? (proxy.kind == Proxy::Kind::kSocks5 ? "1080" : "80")
                   : parts->port;
  proxy.has_credentials = parts->has_userinfo;
  proxy.username = std::move(parts->user);
  proxy.password = std::move(parts->password);
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace qv::tunnel
