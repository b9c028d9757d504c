/*
 * Turns the server URL into the endpoint to connect to and builds the URL that carries the API
 * key. IsLoopbackHost judges a host by its text alone, with no name lookup; SelectProxy relies on
 * it to bypass the proxy.
 */
#include "tunnel/relay_url.h"

#include <arpa/inet.h>

#include <cstdint>

#include "common/ascii.h"
#include "common/percent.h"
#include "tunnel/internal/url_parts.h"

namespace qv::tunnel {

bool IsLoopbackHost(std::string_view host) {
  const std::string h = ascii::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  // An IPv6 address must come without brackets, which inet_pton does not accept.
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

}  // namespace qv::tunnel
