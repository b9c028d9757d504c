#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.h"
#include "display/output.h"

namespace qv::cli {

/// The session loop: connects, shows the banner, reconnects after every
/// failure, and returns true once SIGINT or SIGTERM has stopped it (false
/// only if it failed in a way it could not recover from, said on screen).
/// With an output that shows exchanges (JSON lines) it also stops, as
/// cleanly, once the reader of standard output has gone.
bool Run(const ListenSettings& settings, const display::Output& output);

/// True when the API key would go to the relay in the clear: a key, a ws://
/// relay URL, and a relay host that is not loopback. The key travels in the
/// URL's query, so anyone on the path could read it.
bool SendsKeyUnencrypted(const ListenSettings& settings);

/// True when a TCP connection to localhost:`port` opens within 2 seconds,
/// on ::1 or 127.0.0.1, the addresses the local exchanges use.
boost::asio::awaitable<bool> IsPortOpen(int port);

}  // namespace qv::cli
