/*
 * Builds a small certificate authority with OpenSSL and issues server certificates from it. The
 * constructor makes the CA key and self-signed certificate, keeps both as PEM strings, issues the
 * default server certificate from them and writes the CA certificate to a temporary directory.
 * Later issuing parses those strings again, so no OpenSSL object outlives the call that made it.
 * NewCert builds both kinds of certificate, and a failed step that Check guards ends in
 * std::runtime_error.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::testing_support {
namespace {

// The overload is picked by the pointer type, so another OpenSSL type needs its own overload here.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestCa: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context holds both certificates because some values are computed from them: "hash" digests
// the public key of `cert`, so that key must be set first, and "keyid" comes from `issuer`.
// X509_add_ext stores a copy, so `ext` is still freed here; -1 appends.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// Makes a certificate for `key` named `common_name`; self-signed when
// `issuer` is null. A server certificate carries `alt_names` ("DNS:a,IP:b")
// unless it is empty.
CertPtr NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                EVP_PKEY* issuer_key, bool is_ca,
                const std::string& alt_names = "") {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  // Random serials keep two CAs made in one run distinguishable to caches.
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f,
  // where 0xff would need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
  Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())),
        "serial");
  // Valid from an hour ago, so that a clock slightly behind still accepts it, until seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
        "issuer");
  // The subject key identifier goes first because the authority identifier is looked up in the
  // signer, which for a self-signed certificate is this very certificate.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) {
      AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    }
  }
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's length, so success is a positive number, not 1.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM cert");
  char* data = nullptr;
  // The BIO owns the bytes `data` points to, so they are copied into the string before it is freed
  // on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no password: the key is written unencrypted, so KeyFromPem can read it back
  // without a prompt.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                        nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

// The BIO reads `pem` in place without copying it, so the string must outlive the BIO.
BioPtr ReadBio(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

CertPtr CertFromPem(const std::string& pem) {
  CertPtr cert(
      PEM_read_bio_X509(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

KeyPtr KeyFromPem(const std::string& pem) {
  KeyPtr key(
      PEM_read_bio_PrivateKey(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

}  // namespace

TestCa::TestCa() {
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), "Quorvanel Test CA", nullptr, nullptr,
                       /*is_ca=*/true);
  // Both members must be filled before IssueServerCert, which reads the CA back from them.
  ca_pem_ = ToPem(ca.get());
  ca_key_pem_ = ToPem(ca_key.get());
  Leaf server = IssueServerCert({"localhost"}, {"127.0.0.1", "::1"});
  server_cert_pem_ = std::move(server.cert_pem);
  server_key_pem_ = std::move(server.key_pem);

  std::string tmpl =
      (std::filesystem::temp_directory_path() / "quorvanel-ca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `tmpl` in place and creates the directory with access for its
  // owner alone.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  ca_file_ = WriteFile("ca.pem", ca_pem_);
}

TestCa::Leaf TestCa::IssueServerCert(
    const std::vector<std::string>& dns_names,
    const std::vector<std::string>& ips) const {
  std::string alt_names;
  for (const std::string& name : dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const std::string& ip : ips) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  // The subject's name matters only to clients that still fall back to it
  // when no alternative name is given.
  const std::string common_name = !dns_names.empty() ? dns_names.front()
                                  : !ips.empty()     ? ips.front()
                                                     : "Test server";
  const CertPtr ca = CertFromPem(ca_pem_);
  const KeyPtr ca_key = KeyFromPem(ca_key_pem_);
  const KeyPtr key = NewKey();
  const CertPtr cert = NewCert(key.get(), common_name, ca.get(), ca_key.get(),
                               /*is_ca=*/false, alt_names);
  return {ToPem(cert.get()), ToPem(key.get())};
}

std::string TestCa::WriteFile(std::string_view name,
                              std::string_view contents) const {
  Check(!name.empty() && name.find('/') == std::string_view::npos,
        "WriteFile takes a bare file name");
  const std::string path = (dir_ / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers both.
  if (!out.flush()) throw std::runtime_error("TestCa: writing " + path);
  return path;
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestCa::ConfigureServer(boost::asio::ssl::context& context) const {
  // The certificate goes in first, so that OpenSSL checks the key against it when the key is
  // loaded. Both calls throw boost::system::system_error on failure.
  context.use_certificate_chain(
      boost::asio::buffer(server_cert_pem_.data(), server_cert_pem_.size()));
  context.use_private_key(
      boost::asio::buffer(server_key_pem_.data(), server_key_pem_.size()),
      boost::asio::ssl::context::pem);
}

}  // namespace qv::testing_support
