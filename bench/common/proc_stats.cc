/*
 * Reads figures about a process from its text files under /proc, and handles this process's
 * open-file limit and the machine's load. The per-process readers open their file afresh on each
 * call and pick out one value; they give nullopt when the file cannot be opened, so a process that
 * has exited yields no reading instead of an error.
 */
#include "common/proc_stats.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace bench {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "<field>:" in /proc/<pid>/status.
std::optional<long> StatusField(pid_t pid, std::string_view field) {
  const auto text = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  const std::string key = std::string(field) + ":";
  // The leading newline ties the match to the start of a line, so a field name cannot match the
  // tail of a longer one.
  const std::size_t at = text->find("\n" + key);
  if (at == std::string::npos) return std::nullopt;
  // The 1 steps over that newline. strtol then skips the blanks and stops at the unit: "VmRSS:
  // 5120 kB" gives 5120.
  return std::strtol(text->c_str() + at + 1 + key.size(), nullptr, 10);
}

}  // namespace

std::optional<long> RssKiB(pid_t pid) { return StatusField(pid, "VmRSS"); }
std::optional<long> PeakRssKiB(pid_t pid) { return StatusField(pid, "VmHWM"); }
std::optional<long> ThreadCount(pid_t pid) {
  return StatusField(pid, "Threads");
}

std::optional<double> CpuSeconds(pid_t pid) {
  const auto text = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // Fields after the command name, which may hold spaces and parentheses:
  // state is field 3, utime 14, stime 15.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  std::string skip;
  // Eleven reads drop fields 3 to 13, which leaves field 14 as the next one.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return std::nullopt;
  // Both values are in clock ticks: 150 + 50 at 100 ticks per second give 2.0 s.
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<long> OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) return std::nullopt;
  long count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count;
}

std::optional<long> OpenFileLimit(pid_t pid) {
  const auto text = ReadFile(fmt::format("/proc/{}/limits", pid));
  if (!text) return std::nullopt;
  const std::size_t at = text->find("Max open files");
  if (at == std::string::npos) return std::nullopt;
  // 14 is the length of "Max open files"; the first number after it is the soft limit.
  return std::strtol(text->c_str() + at + 14, nullptr, 10);
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  // A caller that compares the result with what it needs sees 0 as too low.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_max);
}

std::string LoadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "load average: unknown";
  return fmt::format("load average: {:.2f} {:.2f} {:.2f}", load[0], load[1],
                     load[2]);
}

}  // namespace bench
