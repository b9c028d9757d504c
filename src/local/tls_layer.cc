#include "local/internal/tls_layer.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace qv::local {
namespace {

namespace net = boost::asio;

constexpr std::string_view kInsecureHint =
    "skip the check with --local-insecure";

bool IsAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

bool IsVersionRefusal(int reason) {
  return reason == SSL_R_UNSUPPORTED_PROTOCOL ||
         reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
         reason == SSL_R_NO_PROTOCOLS_AVAILABLE ||
         reason == SSL_R_VERSION_TOO_LOW;
}

// What a client reads when the other end is no TLS server: a plain HTTP
// answer ("HTTP/1.1 400") parsed as a record header.
bool IsNotTls(int reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER ||
         reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_HTTP_REQUEST;
}

}  // namespace

void TlsLayer::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsLayer::TlsLayer(std::shared_ptr<LocalTls> tls, std::string origin)
    : tls_(std::move(tls)), origin_(std::move(origin)) {}

// OpenSSL takes a connection freed without a close_notify for a broken one
// and forbids resuming its session. Ours end by the server closing an idle
// connection, or by the client no longer needing one: only a protocol
// failure should cost the next connection a full handshake.
TlsLayer::~TlsLayer() {
  if (ssl_ && !failed_ && SSL_is_init_finished(ssl_.get()))
    SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

Result<std::unique_ptr<TlsLayer>> TlsLayer::Start(std::shared_ptr<LocalTls> tls,
                                                  int fd,
                                                  const LocalServer& server,
                                                  std::string origin) {
  std::unique_ptr<TlsLayer> layer(new TlsLayer(std::move(tls), std::move(origin)));
  layer->host_ = server.host;
  ERR_clear_error();
  SSL* ssl = SSL_new(layer->tls_->context());
  layer->ssl_.reset(ssl);
  const auto fail = [&] {
    return std::unexpected(Error::Failure(
        "setting up TLS", ERR_reason_error_string(ERR_get_error())));
  };
  // The socket stays the caller's: closing it is the caller's business.
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return fail();
  SSL_set_app_data(ssl, &layer->origin_);
  if (IsAddress(server.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                      server.host.c_str()) != 1)
      return fail();
  } else {
    if (SSL_set_tlsext_host_name(ssl, server.host.c_str()) != 1 ||
        SSL_set1_host(ssl, server.host.c_str()) != 1)
      return fail();
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (SSL_SESSION* session = layer->tls_->SessionFor(layer->origin_))
    SSL_set_session(ssl, session);
  SSL_set_connect_state(ssl);
  return layer;
}

TlsLayer::Progress TlsLayer::Outcome(int result, std::size_t bytes) {
  if (result > 0) return {.bytes = bytes};
  Progress progress;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      progress.want = Want::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      progress.want = Want::kWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      progress.ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      progress.ec = errno != 0
                        ? boost::system::error_code(
                              errno, boost::system::system_category())
                        : boost::system::error_code(net::error::eof);
      break;
    default:
      failed_ = true;
      last_error_ = ERR_peek_last_error();
      progress.ec = boost::system::error_code(
          static_cast<int>(last_error_), net::error::get_ssl_category());
      break;
  }
  ERR_clear_error();
  return progress;
}

TlsLayer::Progress TlsLayer::Handshake() {
  ERR_clear_error();
  errno = 0;
  Progress progress = Outcome(SSL_do_handshake(ssl_.get()), 0);
  if (!progress.ec && progress.want == Want::kNothing) ReleaseBuffers();
  return progress;
}

// OpenSSL keeps a read buffer of a whole record (some 17 KiB) once it has
// read anything, also while nothing is on the way: a connection waiting for
// its answer, or idle in the pool, gives it back. Refused while a record is
// half read.
void TlsLayer::ReleaseBuffers() { SSL_free_buffers(ssl_.get()); }

TlsLayer::Progress TlsLayer::Write(std::span<const char> bytes) {
  ERR_clear_error();
  errno = 0;
  std::size_t written = 0;
  const int result =
      SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
  return Outcome(result, written);
}

TlsLayer::Progress TlsLayer::Read(std::span<char> space) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), space.data(), space.size(), &got);
  Progress progress = Outcome(result, got);
  if (progress.want == Want::kRead) ReleaseBuffers();
  return progress;
}

bool TlsLayer::HasPending() const { return SSL_has_pending(ssl_.get()) == 1; }

bool TlsLayer::resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

Error TlsLayer::HandshakeFailure(const boost::system::error_code& ec,
                                 const std::string& where) const {
  const std::string context = fmt::format("TLS handshake with {} failed", where);
  const long verified = SSL_get_verify_result(ssl_.get());
  const int reason = ERR_GET_REASON(last_error_);
  std::string cause;
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK) {
    const std::string what = X509_verify_cert_error_string(verified);
    switch (verified) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        cause = fmt::format(
            "the certificate is not for {}; make one that names it (mkcert "
            "{}) or {}",
            host_, host_, kInsecureHint);
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        cause = fmt::format("{}; make a new one or {}", what, kInsecureHint);
        break;
      default:
        cause = fmt::format(
            "{}; trust its CA with --local-ca FILE or {}", what, kInsecureHint);
        break;
    }
  } else if (IsVersionRefusal(reason)) {
    cause =
        "the server offers no TLS version from 1.2 on; allow TLS 1.2 or 1.3 "
        "in its settings";
  } else if (IsNotTls(reason)) {
    cause =
        "the server does not speak TLS on this port (plain HTTP?); leave out "
        "--local-https";
  } else if (ec == net::error::eof) {
    cause = "the server closed the connection";
  } else {
    cause = ec.message();
  }
  return Error::Coded(Errc::kTlsFailed, context, std::move(cause));
}

}  // namespace qv::local
