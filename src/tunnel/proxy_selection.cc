#include "tunnel/proxy_selection.h"

#include <string_view>

#include "common/ascii.h"
#include "common/env.h"
#include "tunnel/internal/url_parts.h"

namespace qv::tunnel {
namespace {

// The first of two spellings that is set and not empty.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::string value = GetEnv(name);
    if (!value.empty()) return value;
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

}  // namespace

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
