#pragma once

#include <string>
#include <string_view>

namespace qv {

/// The environment variables with which OpenSSL users name trusted CAs.
/// Empty means unset.
struct CaEnvironment {
  std::string ssl_cert_file;  // SSL_CERT_FILE
  std::string ssl_cert_dir;   // SSL_CERT_DIR

  static CaEnvironment FromProcess();
};

/// Where the trusted CA certificates come from.
struct CaSource {
  enum class Kind {
    kOpenSslDefault,  // OpenSSL's own places (and SSL_CERT_FILE/SSL_CERT_DIR)
    kFile,            // one PEM bundle
    kDirectory,       // a directory of hashed PEM files
  };
  Kind kind = Kind::kOpenSslDefault;
  std::string path;  // empty for kOpenSslDefault

  bool operator==(const CaSource&) const = default;
};

/// Chooses the trusted CAs. A statically linked OpenSSL looks for them only
/// where the build machine's distribution keeps them, so unless the user
/// named them with SSL_CERT_FILE or SSL_CERT_DIR, this picks the first CA
/// bundle found among the places the common Linux families use, then the
/// /etc/ssl/certs directory, then OpenSSL's default. `root` is prepended to
/// every place looked at (empty for the real file system); the path returned
/// includes it.
CaSource ChooseCaSource(std::string_view root, const CaEnvironment& env);

}  // namespace qv
