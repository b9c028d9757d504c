#include "tunnel/internal/tls_context.h"

#include <openssl/ssl.h>

#include "common/await.h"
#include "common/ca_bundle.h"

namespace qv::tunnel {

namespace ssl = boost::asio::ssl;

Result<std::unique_ptr<ssl::context>> MakeTlsContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // TLS 1.2 at least, whatever the system's policy allows.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  // SSL_CERT_FILE and SSL_CERT_DIR are honoured, like in every OpenSSL
  // client; otherwise the system's bundle, wherever this distribution keeps
  // it. Verification is never turned off.
  const CaSource cas = ChooseCaSource("", CaEnvironment::FromProcess());
  switch (cas.kind) {
    case CaSource::Kind::kOpenSslDefault:
      context->set_default_verify_paths(ec);
      break;
    case CaSource::Kind::kFile:
      context->load_verify_file(cas.path, ec);
      break;
    case CaSource::Kind::kDirectory:
      context->add_verify_path(cas.path, ec);
      break;
  }
  if (ec) {
    return std::unexpected(
        Wrap("loading trusted certificates", ErrorFromCode(ec)));
  }
  return context;
}

}  // namespace qv::tunnel
