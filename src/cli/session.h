#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "cli/args.h"
#include "common/error.h"
#include "display/output.h"
#include "local/local_server.h"
#include "local/local_tls.h"

namespace qv::cli {

/// The session loop: connects, shows the banner, reconnects after every
/// failure, and returns true once SIGINT or SIGTERM has stopped it (false
/// only if it failed in a way it could not recover from, said on screen).
/// With an output that shows exchanges (JSON lines) it also stops, as
/// cleanly, once the reader of standard output has gone.
/// `local_tls`: from LocalTlsOf, for an https local server.
bool Run(const ListenSettings& settings,
         std::shared_ptr<local::LocalTls> local_tls,
         const display::Output& output);

/// The local server the settings name.
local::LocalServer LocalServerOf(const ListenSettings& settings);

/// How an https local server is checked (null without https): fails, as a
/// usage error, when the CA file cannot be read or holds no certificate.
Result<std::shared_ptr<local::LocalTls>> LocalTlsOf(
    const ListenSettings& settings);

/// True when the API key would go to the relay in the clear: a key, a ws://
/// relay URL, and a relay host that is not loopback. The key travels in the
/// URL's query, so anyone on the path could read it.
bool SendsKeyUnencrypted(const ListenSettings& settings);

/// True when a TCP connection to the local server opens within 2 seconds,
/// on the addresses the local exchanges use (for localhost: ::1 or
/// 127.0.0.1).
boost::asio::awaitable<bool> IsPortOpen(local::LocalServer server);

}  // namespace qv::cli
