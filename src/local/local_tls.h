#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.h"

struct ssl_ctx_st;
struct ssl_session_st;

namespace qv::local {

/// How https local servers are checked: their certificates against the
/// system's CAs plus the developer's own file (the mkcert root, a dev CA),
/// or not at all. TLS 1.2 or later, ALPN "http/1.1". Made once per run and
/// shared by its connections; keeps the last TLS session of each origin, so
/// that new connections resume it instead of a full handshake.
class LocalTls {
 public:
  struct Settings {
    std::string ca_file;    // PEM; empty: the system's CAs only
    bool insecure = false;  // no certificate check at all
  };

  /// Fails (Errc::kBadValue) when the CA file cannot be read or holds no
  /// PEM certificate.
  [[nodiscard]] static Result<std::shared_ptr<LocalTls>> Make(
      const Settings& settings);
  ~LocalTls();
  LocalTls(const LocalTls&) = delete;
  LocalTls& operator=(const LocalTls&) = delete;

  bool insecure() const { return settings_.insecure; }
  const std::string& ca_file() const { return settings_.ca_file; }

  /// For the connections' TLS layer.
  ssl_ctx_st* context() const { return context_.get(); }
  /// The session to resume with `origin`, or null; the caller takes no
  /// reference.
  ssl_session_st* SessionFor(const std::string& origin) const;
  /// Keeps `session` (whose reference it takes) for `origin`.
  void KeepSession(const std::string& origin, ssl_session_st* session);

 private:
  struct ContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  struct SessionFree {
    void operator()(ssl_session_st* session) const;
  };

  explicit LocalTls(Settings settings);

  Settings settings_;
  std::unique_ptr<ssl_ctx_st, ContextFree> context_;
  std::unordered_map<std::string,
                     std::unique_ptr<ssl_session_st, SessionFree>>
      sessions_;
};

}  // namespace qv::local
