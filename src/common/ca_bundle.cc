#include "common/ca_bundle.h"

#include <filesystem>
#include <system_error>

#include "common/env.h"

namespace qv {
namespace {

// First match wins; Debian's path comes first as the most common one.
constexpr std::string_view kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr std::string_view kDirectory = "/etc/ssl/certs";

}  // namespace

CaEnvironment CaEnvironment::FromProcess() {
  return {GetEnv("SSL_CERT_FILE"), GetEnv("SSL_CERT_DIR")};
}

CaSource ChooseCaSource(std::string_view root, const CaEnvironment& env) {
  using Kind = CaSource::Kind;
  // OpenSSL's default paths read these variables; the user's choice wins.
  if (!env.ssl_cert_file.empty() || !env.ssl_cert_dir.empty()) {
    return {Kind::kOpenSslDefault, ""};
  }
  std::error_code ignored;
  for (const std::string_view bundle : kBundles) {
    std::string path(root);
    path += bundle;
    // Follows symbolic links (Fedora's bundle is one); a dangling link or a
    // directory does not count.
    if (std::filesystem::is_regular_file(path, ignored)) {
      return {Kind::kFile, std::move(path)};
    }
  }
  std::string directory(root);
  directory += kDirectory;
  if (std::filesystem::is_directory(directory, ignored)) {
    return {Kind::kDirectory, std::move(directory)};
  }
  return {Kind::kOpenSslDefault, ""};
}

}  // namespace qv
