#include "tunnel/endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tunnel {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> GetPart(CURLU* url, CURLUPart part,
                                   unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string StripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsLoopback(std::string_view host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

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
  const std::string h = Lower(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(start, end - start));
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

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(
          std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(Error{"out of memory"});
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(Error{"invalid server URL", curl_url_strerror(rc)});
  }
  const std::string scheme =
      Lower(GetPart(handle.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(
        Error{"invalid server URL",
              "unsupported scheme \"" + scheme + "\" (use ws or wss)"});
  }
  Endpoint endpoint;
  endpoint.tls = scheme == "wss";
  const std::string host = GetPart(handle.get(), CURLUPART_HOST).value_or("");
  if (host.empty())
    return std::unexpected(Error{"invalid server URL", "no host"});
  const std::optional<std::string> port = GetPart(handle.get(), CURLUPART_PORT);
  endpoint.host = StripBrackets(host);
  endpoint.port = port.value_or(endpoint.tls ? "443" : "80");
  endpoint.host_port = port ? host + ":" + *port : host;
  endpoint.target = GetPart(handle.get(), CURLUPART_PATH).value_or("/");
  if (endpoint.target.empty()) endpoint.target = "/";
  if (const auto query = GetPart(handle.get(), CURLUPART_QUERY)) {
    endpoint.target += "?" + *query;
  }
  return endpoint;
}

std::string DialUrl(std::string_view server_url, std::string_view api_key) {
  if (api_key.empty()) return std::string(server_url);
  std::string url(server_url.substr(0, server_url.find('#')));
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "api_key=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : api_key) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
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
  if (setting.empty() || IsLoopback(endpoint.host) ||
      NoProxyCovers(env.no_proxy, endpoint.host, endpoint.port)) {
    return std::optional<Proxy>();
  }
  const std::string with_scheme =
      setting.find("://") == std::string::npos ? "http://" + setting : setting;
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(Error{"out of memory"});
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, with_scheme.c_str(),
                   CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(Error{"invalid proxy URL", curl_url_strerror(rc)});
  }
  Proxy proxy;
  const std::string scheme =
      Lower(GetPart(handle.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme == "http") {
    proxy.kind = Proxy::Kind::kHttpConnect;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = Proxy::Kind::kSocks5;
  } else {
    return std::unexpected(
        Error{"invalid proxy URL", "unsupported scheme \"" + scheme + "\""});
  }
  proxy.host =
      StripBrackets(GetPart(handle.get(), CURLUPART_HOST).value_or(""));
  if (proxy.host.empty())
    return std::unexpected(Error{"invalid proxy URL", "no host"});
  proxy.port =
      GetPart(handle.get(), CURLUPART_PORT)
          .value_or(proxy.kind == Proxy::Kind::kSocks5 ? "1080" : "80");
  if (const auto user = GetPart(handle.get(), CURLUPART_USER)) {
    proxy.has_credentials = true;
    proxy.username = PercentDecode(*user);
    proxy.password =
        PercentDecode(GetPart(handle.get(), CURLUPART_PASSWORD).value_or(""));
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace tunnel
