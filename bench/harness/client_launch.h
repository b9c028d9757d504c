#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.h"

namespace qv::bench {

/// The line of the banner that says the client is listening.
inline constexpr std::string_view kBannerLine = "Press Ctrl+C to stop";

/// The greeting the relay side sends on every upgrade.
inline constexpr std::string_view kGreeting =
    R"({"type":"connected","token":"bench","tunnel_url":"http://127.0.0.1/t/bench","anonymous":true})";

/// The client binary next to this executable, where the build puts both.
std::string DefaultClientPath();
/// The ceiling's stand-in client (bench/standin), next to this executable.
std::string DefaultStandInPath();

/// Starts `getquorvanel listen <local_port> [extra...]` against the relay at
/// `relay_url`, without colours, with the variables of `env` added.
std::unique_ptr<ChildProcess> StartClient(
    const std::string& program, const std::string& relay_url, int local_port,
    const std::vector<std::string>& extra = {},
    const ChildProcess::Env& env = {});

/// A port of 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

/// Starts the stand-in against the relay at `relay_url` (loopback, ws); it
/// gives up after `limit`.
std::unique_ptr<ChildProcess> StartStandIn(const std::string& program,
                                           const std::string& relay_url,
                                           std::chrono::seconds limit);

}  // namespace qv::bench
