#pragma once

#include <chrono>
#include <string>

namespace qv {

/// `time` in UTC as ISO 8601 with milliseconds: "2026-12-16T01:23:45.678Z".
[[nodiscard]] std::string Iso8601(std::chrono::system_clock::time_point time);

}  // namespace qv
