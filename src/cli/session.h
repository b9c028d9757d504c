#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.h"
#include "display/printer.h"

namespace cli {

/// The session loop: connects, shows the banner, reconnects after every
/// failure, and returns once SIGINT or SIGTERM has stopped it.
void run(const ListenSettings& settings, const display::Printer& printer);

/// True when a TCP connection to localhost:`port` opens within 2 seconds,
/// on ::1 or 127.0.0.1, the addresses the local exchanges use.
boost::asio::awaitable<bool> isPortOpen(int port);

}  // namespace cli
