/*
 * Takes process and machine readings from the text files of Linux's /proc and from a few system
 * calls. Every reading opens its file anew and nothing is cached. The per-process functions share
 * ReadFile, most through StatusField, and give nullopt when a file or field is missing. CPU shares
 * need two MachineCpuTimes snapshots, the earlier one passed first, since the differences are
 * unsigned.
 */
#include "harness/proc_stats.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qv::bench {
namespace {

// Reads to the end of the stream instead of asking for the size, which /proc files commonly report
// as 0.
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
  // The line break ties the match to the start of a line, so a name ending in the same letters
  // does not match. strtol then skips the blanks and stops before the unit.
  const std::size_t at = text->find("\n" + key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text->c_str() + at + 1 + key.size(), nullptr, 10);
}

}  // namespace

// Kernel threads have no Vm lines in their status, so they give nullopt here and for the peak.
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
  // Skips the parenthesis and the space after it, so reading begins at the state.
  std::istringstream fields(text->substr(close + 2));
  std::string skip;
  // Passes over the 11 fields from 3 to 13.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return std::nullopt;
  // Both values are in clock ticks: 250 of them at 100 per second make 2.5 seconds.
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<MemorySplit> MemoryOf(pid_t pid) {
  const auto anon = StatusField(pid, "RssAnon");
  const auto file = StatusField(pid, "RssFile");
  const auto rollup = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!anon || !file || !rollup) return std::nullopt;
  MemorySplit split{*anon, *file, 0};
  const std::size_t at = rollup->find("\nPss:");
  // Unlike the other figures, a missing Pss line is no failure and leaves 0.
  if (at != std::string::npos) {
    split.pss_kib = std::strtol(rollup->c_str() + at + 5, nullptr, 10);
  }
  return split;
}

CpuTimes MachineCpuTimes() {
  CpuTimes times;
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;  // the "cpu" line sums every CPU
  unsigned long long value = 0;
  // Stops after the eighth field, steal: the guest times that follow are already contained in user
  // and nice, and would count twice.
  for (int field = 0; field < 8 && in >> value; ++field) {
    times.total += value;
    // idle and iowait are the fourth and fifth fields
    if (field != 3 && field != 4) times.busy += value;
  }
  return times;
}

double BusyShare(const CpuTimes& before, const CpuTimes& after) {
  // Two readings within the same tick differ by 0, which must not become a divisor.
  const auto total = after.total - before.total;
  return total ? static_cast<double>(after.busy - before.busy) /
                     static_cast<double>(total)
               : 0;
}

// On 4 CPUs over 10 seconds the total is 40; with 12 busy seconds, 8 of them accounted for, the
// share is 4 / 40 = 0.1.
double OtherShare(const CpuTimes& before, const CpuTimes& after,
                  double accounted_seconds) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double total = static_cast<double>(after.total - before.total) / tick;
  const double busy = static_cast<double>(after.busy - before.busy) / tick;
  // Tick rounding can put the accounted time slightly above the busy time, hence the floor at 0.
  return total > 0 ? std::max(0.0, busy - accounted_seconds) / total : 0;
}

std::optional<long> OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) return std::nullopt;
  // The iterator leaves out "." and "..". Counting the calling process includes the descriptor
  // that the listing itself holds open.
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
  // The label is 14 characters long, and the soft limit is the first number after it.
  return std::strtol(text->c_str() + at + 14, nullptr, 10);
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // Going up to the hard limit needs no privilege, and child processes started afterwards
    // inherit the new value.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_max);
}

std::string LoadAverage() {
  double load[3] = {};
  // getloadavg returns how many averages it filled in, which can be fewer than asked for, or -1.
  if (getloadavg(load, 3) != 3) return "load average: unknown";
  return fmt::format("load average: {:.2f} {:.2f} {:.2f}", load[0], load[1],
                     load[2]);
}

}  // namespace qv::bench
