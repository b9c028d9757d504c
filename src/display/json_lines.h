#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "display/output.h"

namespace qv::display {

/// Pure formatters of the JSON lines (`--format json`): each returns one
/// compact JSON object and its line break, the exact bytes written. Every
/// object starts with "type" and "time" (UTC, milliseconds); texts are
/// valid UTF-8 (other bytes become U+FFFD) with control characters escaped,
/// so that a line never holds a raw line break. docs/output.schema.json
/// describes them.
using Timestamp = std::chrono::system_clock::time_point;

std::string JsonSessionLine(Timestamp time, const SessionView& session);
/// "request" and "answer" have the shape of the inspector API's event
/// detail.
std::string JsonEventLine(Timestamp time, const EventView& event);
std::string JsonConnectFailedLine(Timestamp time, std::string_view error,
                                  std::chrono::milliseconds retry_in);
std::string JsonDisconnectedLine(Timestamp time, std::string_view error,
                                 std::chrono::milliseconds retry_in);
std::string JsonWarningLine(Timestamp time, std::string_view message);
std::string JsonStoppedLine(Timestamp time, int signal);
std::string JsonUsageErrorLine(Timestamp time, std::string_view message);

/// "SIGINT", "SIGTERM", ...
std::string SignalName(int signal);

}  // namespace qv::display
