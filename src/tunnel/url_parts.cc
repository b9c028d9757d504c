#include "tunnel/internal/url_parts.h"

#include <arpa/inet.h>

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

// The "user:password@host:port" part of `url`; `url` holds "://".
std::string_view AuthorityOf(std::string_view url) {
  const std::string_view rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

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

// The host of `url` to dial (IPv6 without brackets, names percent-decoded),
// or why it cannot be dialled.
Result<std::string> HostOf(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::none:
      return std::unexpected(Error::Failure("no host"));
    case urls::host_type::ipv4:
      return std::string(url.encoded_host());
    case urls::host_type::ipv6:
      return url.host_ipv6_address().to_string();
    case urls::host_type::ipvfuture:
      return std::unexpected(Error::Failure("invalid IPv6 address"));
    case urls::host_type::name:
      break;
  }
  const std::string name = url.host();  // percent-decoded
  if (name.empty()) return std::unexpected(Error::Failure("no host"));
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected(Error::Failure(
          "non-ASCII host names are not supported (use the xn-- form)"));
    }
    if (!urls::unreserved_chars(c)) {
      return std::unexpected(Error::Failure("invalid host name"));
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
    return std::unexpected(Error::Failure("port out of range (1-65535)"));
  }
  return std::to_string(number);
}

}  // namespace

bool HasAtAfterAuthority(std::string_view url) {
  const std::size_t end = url.find("://") + 3 + AuthorityOf(url).size();
  return url.find('@', end) != std::string_view::npos;
}

Result<UrlParts> ParseUrl(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') return std::unexpected(Error::Failure("contains a space"));
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(Error::Failure("contains a control character"));
    }
  }
  if (url.find("://") == std::string_view::npos) {
    return std::unexpected(Error::Failure("no \"://\" after the scheme"));
  }
  const std::string text = EncodeStrayCharacters(url);
  const auto parsed = urls::parse_uri(text);
  // Boost.URL 1.81 lets a path without a leading "/" follow the authority
  // ("h:8a" reads as port 8 and path "a"); RFC 3986 does not.
  if (!parsed || (!parsed->encoded_path().empty() &&
                  !parsed->encoded_path().starts_with('/'))) {
    return std::unexpected(Error::Failure(DescribeFault(url)));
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

}  // namespace qv::tunnel
