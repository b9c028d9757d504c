#pragma once

#include <string>
#include <string_view>

namespace qv {

/// Writes one line to stdout and flushes it at once: tests and the demo
/// read the output of the relay and the sample server through a pipe.
void LogLine(std::string_view line);

/// Local wall-clock time as "HH:MM:SS".
std::string ClockNow();

}  // namespace qv
