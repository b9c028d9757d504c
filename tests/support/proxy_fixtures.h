#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/io_thread.h"

namespace qv::testing_support {

/// When a proxy fixture replies to a tunnel request it granted.
enum class ProxyReplyTiming {
  kAtOnce,  // as soon as the target is connected
  /// Once the target has sent its first bytes, in one write together with
  /// them: the client gets tunnel bytes right behind the reply.
  kWithTargetsFirstBytes,
};

/// What the two proxy fixtures share: the loopback port they serve on, the
/// credentials and reply timing they were made with, and what they were
/// asked. The serving thread stops before anything of them goes.
class ProxyFixture {
 public:
  ProxyFixture(const ProxyFixture&) = delete;
  ProxyFixture& operator=(const ProxyFixture&) = delete;

  int port() const { return port_; }
  /// Tunnels granted.
  std::size_t tunnels_opened() const;
  /// The "host:port" of every CONNECT request, as asked ("[v6]:port" for
  /// IPv6), refused ones too.
  std::vector<std::string> targets() const;

 protected:
  ProxyFixture(std::optional<std::string> credentials, ProxyReplyTiming timing)
      : credentials_(std::move(credentials)), timing_(timing) {}
  ~ProxyFixture() = default;

  void RecordTarget(std::string target);
  /// Counted before the reply, so that a client that has it sees it.
  void CountTunnel();

  const std::optional<std::string> credentials_;
  const ProxyReplyTiming timing_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::size_t tunnels_opened_ = 0;
  std::vector<std::string> targets_;
  IoThread io_;
};

/// An HTTP proxy on 127.0.0.1 that answers "CONNECT host:port" with
/// "200 Connection established" and then pipes bytes both ways. With
/// credentials ("user:pass") it requires "Proxy-Authorization: Basic ..." and
/// answers 407 (then closes) when it is missing or wrong. Only loopback
/// targets are reached ("localhost", 127.x.x.x, [::1]); others get 502, as do
/// refused connections and anything but CONNECT gets 405.
class ConnectProxyFixture : public ProxyFixture {
 public:
  explicit ConnectProxyFixture(
      std::optional<std::string> credentials = std::nullopt,
      ProxyReplyTiming timing = ProxyReplyTiming::kAtOnce);
  ~ConnectProxyFixture();
  ConnectProxyFixture(const ConnectProxyFixture&) = delete;
  ConnectProxyFixture& operator=(const ConnectProxyFixture&) = delete;

  /// The Proxy-Authorization value of every CONNECT request that had one.
  std::vector<std::string> proxy_authorization_headers() const;

 private:
  struct Impl;
  friend struct Impl;

  std::vector<std::string> proxy_authorization_headers_;
};

/// A SOCKS5 proxy on 127.0.0.1 (RFC 1928, CONNECT only, address types
/// domain, IPv4 and IPv6), requiring RFC 1929 username/password when given
/// credentials ("user:pass"). Only loopback targets are reached; others are
/// refused with "not allowed by ruleset".
class Socks5ProxyFixture : public ProxyFixture {
 public:
  explicit Socks5ProxyFixture(
      std::optional<std::string> credentials = std::nullopt,
      ProxyReplyTiming timing = ProxyReplyTiming::kAtOnce);
  ~Socks5ProxyFixture();
  Socks5ProxyFixture(const Socks5ProxyFixture&) = delete;
  Socks5ProxyFixture& operator=(const Socks5ProxyFixture&) = delete;

 private:
  struct Impl;
  friend struct Impl;
};

}  // namespace qv::testing_support
