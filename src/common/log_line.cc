/*
 * Prints flushed log lines and formats the local time of day.
 */
#include "common/log_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace qv {

void LogLine(std::string_view line) {
  fmt::print("{}\n", line);
  // A piped stdout is normally block-buffered, so a line would otherwise wait there.
  std::fflush(stdout);
}

std::string ClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min,
                     local.tm_sec);
}

}  // namespace qv
