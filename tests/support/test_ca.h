#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>

namespace qv::testing_support {

/// A throw-away certificate authority made at construction (EC P-256), with
/// one server certificate it signed for DNS "localhost" and IPs 127.0.0.1 and
/// ::1. The CA certificate is written to a private temporary directory, removed
/// in the destructor; point a client at it with SSL_CERT_FILE=ca_file(). Two
/// instances are two unrelated CAs, so a second one serves as an untrusted CA.
/// Servers configured from it keep copies, so it need not outlive them.
class TestCa {
 public:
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

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace qv::testing_support
