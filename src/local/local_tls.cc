#include "local/local_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/ca_bundle.h"

namespace qv::local {
namespace {

// ALPN's wire form: each protocol name after its length.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.',
                                         '1'};

Error CaFileError(const std::string& file, std::string cause) {
  return Error::Coded(Errc::kBadValue,
                      fmt::format("Cannot use the CA file \"{}\"", file),
                      std::move(cause));
}

// Adds the certificates of a PEM file to `store`; fails when the file cannot
// be read or holds none.
Result<void> AddCaFile(X509_STORE* store, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(CaFileError(file, std::strerror(errno)));
  const std::string pem((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(CaFileError(file, std::strerror(errno)));
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate already in the store (from the system's CAs) is fine.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) {
    return std::unexpected(CaFileError(
        file, "it holds no PEM certificate (-----BEGIN CERTIFICATE-----)"));
  }
  return {};
}

// The system's CAs, where the tunnel finds them too: a statically linked
// OpenSSL would look only where the build machine keeps them. A system
// without any still reaches servers whose CA the developer named.
void AddSystemCas(SSL_CTX* context) {
  const CaSource cas = ChooseCaSource("", CaEnvironment::FromProcess());
  switch (cas.kind) {
    case CaSource::Kind::kOpenSslDefault:
      SSL_CTX_set_default_verify_paths(context);
      break;
    case CaSource::Kind::kFile:
      SSL_CTX_load_verify_locations(context, cas.path.c_str(), nullptr);
      break;
    case CaSource::Kind::kDirectory:
      SSL_CTX_load_verify_locations(context, nullptr, cas.path.c_str());
      break;
  }
  ERR_clear_error();
}

// OpenSSL hands over each new session (TLS 1.3 sends them after the
// handshake): the last one of each origin is kept for the next connection.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* tls = static_cast<LocalTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const auto* origin = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (tls == nullptr || origin == nullptr) return 0;
  tls->KeepSession(*origin, session);
  return 1;  // the reference is ours
}

}  // namespace

void LocalTls::ContextFree::operator()(SSL_CTX* context) const {
  SSL_CTX_free(context);
}

void LocalTls::SessionFree::operator()(SSL_SESSION* session) const {
  SSL_SESSION_free(session);
}

LocalTls::LocalTls(Settings settings) : settings_(std::move(settings)) {}

LocalTls::~LocalTls() = default;

Result<std::shared_ptr<LocalTls>> LocalTls::Make(const Settings& settings) {
  std::shared_ptr<LocalTls> tls(new LocalTls(settings));
  tls->context_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = tls->context_.get();
  if (context == nullptr) {
    return std::unexpected(
        Error::Failure("setting up TLS", ERR_reason_error_string(ERR_get_error())));
  }
  // TLS 1.2 at least, whatever the system's policy allows.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (settings.insecure) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    AddSystemCas(context);
    if (!settings.ca_file.empty()) {
      if (auto added = AddCaFile(SSL_CTX_get_cert_store(context),
                                 settings.ca_file);
          !added) {
        return std::unexpected(added.error());
      }
    }
  }
  SSL_CTX_set_alpn_protos(context, kAlpnHttp11, sizeof kAlpnHttp11);
  // One read takes whatever has come, several records at once, instead of
  // a record's header and then its body: half the system calls.
  SSL_CTX_set_read_ahead(context, 1);
  // Read and write buffers only while a record is in transit: an idle
  // connection, or one waiting for its answer, holds none.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS |
                                SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Development servers often close without a close_notify; the HTTP
  // framing says whether an answer came whole, as over plain TCP.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(
      context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, OnNewSession);
  SSL_CTX_set_app_data(context, tls.get());
  return tls;
}

SSL_SESSION* LocalTls::SessionFor(const std::string& origin) const {
  const auto found = sessions_.find(origin);
  return found == sessions_.end() ? nullptr : found->second.get();
}

void LocalTls::KeepSession(const std::string& origin, SSL_SESSION* session) {
  sessions_[origin].reset(session);
}

}  // namespace qv::local
