#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "common/error.h"

namespace qv::tunnel {

/// The TLS settings of a connection to the relay: TLS 1.2 or later, and the
/// certificates to trust (SSL_CERT_FILE or SSL_CERT_DIR when set, else the
/// system's bundle). Verification is never turned off.
[[nodiscard]] Result<std::unique_ptr<boost::asio::ssl::context>>
MakeTlsContext();

}  // namespace qv::tunnel
