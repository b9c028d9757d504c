#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing_support {

/// A throw-away certificate authority made at construction (EC P-256), with
/// one server certificate it signed for DNS "localhost" and IPs 127.0.0.1 and
/// ::1; it issues more on request. The CA certificate is written to a private
/// temporary directory, removed in the destructor; point a client at it with
/// SSL_CERT_FILE=ca_file(). Two instances are two unrelated CAs, so a second
/// one serves as an untrusted CA. Servers configured from it keep copies, so
/// it need not outlive them.
class TestCa {
 public:
  /// A server certificate (the leaf alone, no chain) and its key, as PEM.
  struct Leaf {
    std::string cert_pem;
    std::string key_pem;
  };

  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  /// Path of the CA certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

  /// Installs the server certificate and key into a TLS server context.
  void ConfigureServer(boost::asio::ssl::context& context) const;

  /// A new server certificate signed by this CA, valid for exactly these
  /// names and addresses (subject alternative names; none at all when both
  /// are empty), with a fresh key. Throws std::runtime_error on an address
  /// OpenSSL cannot parse.
  Leaf IssueServerCert(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ips) const;

  /// Writes `contents` to the file `name` (no directories) in the CA's
  /// private directory, replacing it; returns its path. It goes with the CA.
  std::string WriteFile(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  std::string ca_pem_;
  std::string ca_key_pem_;  // to sign more leaves
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace qv::testing_support
