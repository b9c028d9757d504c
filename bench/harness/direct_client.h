#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "harness/latency.h"

namespace qv::bench {

/// The baseline a relay client can approach: sends `request` `count` times
/// straight to 127.0.0.1:`port` over `connections` keep-alive connections,
/// one request in flight on each, on the calling thread. Stops at `deadline`.
RunStats RunDirect(int port, const std::string& request, std::size_t count,
                   std::size_t connections, std::chrono::milliseconds deadline);

}  // namespace qv::bench
