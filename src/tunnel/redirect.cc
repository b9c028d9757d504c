/*
 * Decides whether a redirect from the local server may be followed and, if so, works out the next
 * request. FollowableRedirect resolves the location against the URL just requested and accepts the
 * result only if it still points to the same port on loopback over plain http. ChangesHostName is
 * a separate comparison of two host fields.
 */
#include "tunnel/redirect.h"

#include <boost/url.hpp>

namespace qv::tunnel {
namespace {

namespace urls = boost::urls;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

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

bool IsSameLocalServer(const urls::url_view& url, int port) {
  const int url_port = url.has_port() ? url.port_number() : 80;
  return url.scheme_id() == urls::scheme::http && !url.has_userinfo() &&
         IsLoopbackName(url) && url_port == port;
}

// Drops the port. A bracketed IPv6 address is cut after its "]", because its own colons would
// mislead the search for the last one: "[::1]:8080" gives "[::1]".
std::string_view HostNameOf(std::string_view host_field) {
  if (host_field.starts_with('[')) {
    return host_field.substr(0, host_field.find(']') + 1);
  }
  return host_field.substr(0, host_field.rfind(':'));
}

}  // namespace

std::optional<RedirectHop> FollowableRedirect(
    int status, std::string_view location, std::string_view method,
    std::string_view host, std::string_view target, int port) {
  if (!IsRedirect(status) || location.empty()) return std::nullopt;
  const auto reference = urls::parse_uri_reference(location);
  if (!reference) return std::nullopt;
  // A target that does not read as a URL path (a server may accept bytes
  // that URLs do not) still serves as a base for absolute locations.
  std::string base_text = "http://" + std::string(host) + std::string(target);
  // The parsed base is a view into `base_text`, so the string must stay alive and unchanged until
  // resolving is done.
  auto base = urls::parse_uri(base_text);
  if (!base) {
    base_text = "http://" + std::string(host) + "/";
    base = urls::parse_uri(base_text);
  }
  if (!base) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) return std::nullopt;
  // Checked after resolving, so that relative and absolute locations meet the same rule;
  // "//other/x" inherits the scheme but is refused for its host.
  if (!IsSameLocalServer(resolved, port)) return std::nullopt;

  RedirectHop hop;
  hop.target = resolved.encoded_path().empty()
                   ? "/"
                   : std::string(resolved.encoded_path());
  if (resolved.has_query()) {
    hop.target += '?';
    hop.target += resolved.encoded_query();
  }
  hop.host = std::string(resolved.encoded_host_and_port());
  // 307 and 308 keep the method; a POST answered with 302 becomes a GET.
  hop.becomes_get = (status == 301 || status == 302 || status == 303) &&
                    method != "GET" && method != "HEAD";
  return hop;
}

bool ChangesHostName(std::string_view from_host, std::string_view to_host) {
  return !urls::grammar::ci_is_equal(HostNameOf(from_host),
                                     HostNameOf(to_host));
}

}  // namespace qv::tunnel
