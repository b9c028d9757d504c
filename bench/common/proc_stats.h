#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace bench {

/// Readings of a running process from /proc; nullopt once it is gone.
std::optional<long> RssKiB(pid_t pid);        // VmRSS
std::optional<long> PeakRssKiB(pid_t pid);    // VmHWM: the peak since start
std::optional<long> ThreadCount(pid_t pid);   // Threads
std::optional<double> CpuSeconds(pid_t pid);  // utime + stime
/// Open file descriptors (entries of /proc/<pid>/fd).
std::optional<long> OpenFdCount(pid_t pid);
/// The soft limit on open files ("Max open files" of /proc/<pid>/limits).
std::optional<long> OpenFileLimit(pid_t pid);

/// Raises this process's soft RLIMIT_NOFILE to the hard limit; returns the
/// hard limit.
long RaiseOpenFileLimit();

/// "load average: 0.21 0.50 0.80" of the machine, for the record.
std::string LoadAverage();

}  // namespace bench
