#include "local/internal/redirect.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>

#include "common/ascii.h"

namespace qv::local {
namespace {

namespace urls = boost::urls;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// "localhost" stands for loopback, whichever way the Location writes it.
bool IsLoopbackName(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::name:
      return urls::grammar::ci_is_equal(url.encoded_host(), "localhost");
    case urls::host_type::ipv4:
      return url.host_ipv4_address() == urls::ipv4_address::loopback();
    case urls::host_type::ipv6:
      return url.host_ipv6_address() == urls::ipv6_address::loopback();
    default:
      return false;
  }
}

// A host the developer named: the same name (in any case) or the same
// address, however it is written.
bool IsHostNamed(const urls::url_view& url, const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  switch (url.host_type()) {
    case urls::host_type::name:
      return ec && ascii::EqualsIgnoringCase(url.encoded_host(), host);
    case urls::host_type::ipv4:
      return !ec && address.is_v4() &&
             address.to_v4().to_bytes() == url.host_ipv4_address().to_bytes();
    case urls::host_type::ipv6:
      return !ec && address.is_v6() &&
             address.to_v6().to_bytes() == url.host_ipv6_address().to_bytes();
    default:
      return false;
  }
}

// The port as written: digits only, 1 to 65535, none or empty meaning the
// scheme's. Boost.URL's port_number() keeps 16 bits, so 65536 + 3000 would
// read 3000.
std::optional<int> PortOf(const urls::url_view& url, int default_port) {
  const std::string_view text = url.port();
  if (text.empty()) return default_port;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

bool IsSameLocalServer(const urls::url_view& url, const LocalServer& server) {
  const urls::scheme scheme =
      server.https ? urls::scheme::https : urls::scheme::http;
  return url.scheme_id() == scheme && !url.has_userinfo() &&
         (IsDefaultHost(server) ? IsLoopbackName(url)
                                : IsHostNamed(url, server.host)) &&
         PortOf(url, server.https ? 443 : 80) == server.port;
}

std::string_view HostNameOf(std::string_view host_field) {
  if (host_field.starts_with('[')) {
    return host_field.substr(0, host_field.find(']') + 1);
  }
  return host_field.substr(0, host_field.rfind(':'));
}

}  // namespace

std::optional<RedirectHop> FollowableRedirect(
    int status, std::string_view location, std::string_view method,
    std::string_view host, std::string_view target,
    const LocalServer& server) {
  if (!IsRedirect(status) || location.empty()) return std::nullopt;
  const auto reference = urls::parse_uri_reference(location);
  if (!reference) return std::nullopt;
  // A target that does not read as a URL path (a server may accept bytes
  // that URLs do not) still serves as a base for absolute locations.
  const std::string scheme = server.https ? "https://" : "http://";
  std::string base_text = scheme + std::string(host) + std::string(target);
  auto base = urls::parse_uri(base_text);
  if (!base) {
    base_text = scheme + std::string(host) + "/";
    base = urls::parse_uri(base_text);
  }
  if (!base) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) return std::nullopt;
  if (!IsSameLocalServer(resolved, server)) return std::nullopt;

  RedirectHop hop;
  hop.target = resolved.encoded_path().empty()
                   ? "/"
                   : std::string(resolved.encoded_path());
  if (resolved.has_query()) {
    hop.target += '?';
    hop.target += resolved.encoded_query();
  }
  // Only origin-form goes on the request line: a path that is a URL or "*"
  // would ask the local server (or a proxy in front of it) for something
  // else than this server's resource.
  if (!hop.target.starts_with('/')) return std::nullopt;
  hop.host = std::string(resolved.encoded_host_and_port());
  hop.becomes_get = (status == 301 || status == 302 || status == 303) &&
                    method != "GET" && method != "HEAD";
  return hop;
}

bool ChangesHostName(std::string_view from_host, std::string_view to_host) {
  return !urls::grammar::ci_is_equal(HostNameOf(from_host),
                                     HostNameOf(to_host));
}

}  // namespace qv::local
