#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::bench {

/// Readings of a running process from /proc; nullopt once it is gone.
std::optional<long> RssKiB(pid_t pid);        // VmRSS
std::optional<long> PeakRssKiB(pid_t pid);    // VmHWM: the peak since start
std::optional<long> ThreadCount(pid_t pid);   // Threads
std::optional<double> CpuSeconds(pid_t pid);  // utime + stime
/// Resident memory split by kind: anonymous (heap, stacks) and file-backed
/// (mapped binaries and libraries), and the proportional set size, which
/// divides shared pages among the processes mapping them.
struct MemorySplit {
  long anon_kib = 0;
  long file_kib = 0;
  long pss_kib = 0;
};
std::optional<MemorySplit> MemoryOf(pid_t pid);

/// Jiffies of all CPUs since boot: busy and total, from /proc/stat.
struct CpuTimes {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};
CpuTimes MachineCpuTimes();
/// Share of the machine's CPU time that was busy between two readings.
double BusyShare(const CpuTimes& before, const CpuTimes& after);
/// Share of the machine's CPU time between two readings that went to other
/// processes than those that used `accounted_seconds` of CPU.
double OtherShare(const CpuTimes& before, const CpuTimes& after,
                  double accounted_seconds);

/// Open file descriptors (entries of /proc/<pid>/fd).
std::optional<long> OpenFdCount(pid_t pid);
/// The soft limit on open files ("Max open files" of /proc/<pid>/limits).
std::optional<long> OpenFileLimit(pid_t pid);

/// Raises this process's soft RLIMIT_NOFILE to the hard limit; returns the
/// hard limit.
long RaiseOpenFileLimit();

/// "load average: 0.21 0.50 0.80" of the machine, for the record.
std::string LoadAverage();

}  // namespace qv::bench
