#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "tunnel/relay_url.h"

namespace qv::tunnel {

/// A proxy to reach the relay through.
struct Proxy {
  enum class Kind { kHttpConnect, kSocks5 };
  Kind kind = Kind::kHttpConnect;
  std::string host;
  std::string port;
  std::string username;  // percent-decoded user information, if any
  std::string password;
  bool has_credentials = false;
};

/// The proxy settings of the environment.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment FromProcess();
};

/// The proxy for `endpoint`: HTTPS_PROXY for wss, HTTP_PROXY for ws, none
/// for loopback targets or hosts that NO_PROXY names. A proxy URL without a
/// scheme is an http one; "socks5" and "socks5h" mean SOCKS5. In the user
/// information only the last "@" ends it. Failure texts never repeat the URL,
/// which may carry credentials.
[[nodiscard]] Result<std::optional<Proxy>> SelectProxy(
    const Endpoint& endpoint, const ProxyEnvironment& env);

}  // namespace qv::tunnel
