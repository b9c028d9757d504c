#include "local/local_server.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "common/ascii.h"

namespace qv::local {
namespace {

bool IsIpv6Literal(std::string_view host) {
  return host.find(':') != std::string_view::npos;
}

// A DNS name as resolvers and container networks accept it: labels of
// letters, digits, "-" and "_" (compose service names may hold one), joined
// by single dots, at most 253 characters; a final dot is allowed.
bool IsHostName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

}  // namespace

bool IsDefaultHost(const LocalServer& server) {
  return ascii::EqualsIgnoringCase(server.host, kDefaultLocalHost);
}

std::string HostField(const LocalServer& server) {
  if (IsIpv6Literal(server.host))
    return fmt::format("[{}]:{}", server.host, server.port);
  return fmt::format("{}:{}", server.host, server.port);
}

std::string OriginUrl(const LocalServer& server) {
  return fmt::format("{}://{}", server.https ? "https" : "http",
                     HostField(server));
}

Result<std::string> ReadLocalHost(std::string_view text) {
  constexpr std::string_view kNameOrAddress =
      "give a name or an address only (the port is the one to listen on), "
      "such as app or 127.0.0.2";
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(Error::Coded(
        Errc::kBadValue, fmt::format("Invalid local host \"{}\"", text),
        std::string(why)));
  };
  if (text.empty()) return refuse("it is empty");
  std::string_view host = text;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!IsIpv6Literal(host)) return refuse(kNameOrAddress);
  }
  boost::system::error_code ec;
  if (IsIpv6Literal(host)) {
    // Scope ids ("%eth0") would need their own encoding in the Host field.
    const auto address =
        boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || address.scope_id() != 0 || host.find('%') != host.npos)
      return refuse(kNameOrAddress);
    return std::string(host);
  }
  if (!IsHostName(host)) return refuse(kNameOrAddress);
  // Names are compared without regard to case; keep them as written.
  return std::string(host);
}

}  // namespace qv::local
