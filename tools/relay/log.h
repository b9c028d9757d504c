#pragma once

#include <string>
#include <string_view>

namespace relay {

/// Writes one line to stdout and flushes it at once: tests and the demo
/// read the output through a pipe.
void LogLine(std::string_view line);

/// A tunnel token as the log shows it: its first 8 characters and "…".
/// The token is the tunnel's only credential; a log is read by more people
/// than the tunnel's owner.
std::string ShortToken(std::string_view token);

/// Local wall-clock time as "HH:MM:SS".
std::string ClockNow();

}  // namespace relay
