#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing_support {

/// A program started as a child process with its standard output captured.
/// Killed (SIGKILL) and reaped on destruction if still running.
class ChildProcess {
 public:
  /// Starts `program` with `args`; `env` entries are added to (or, with an
  /// empty value and `unset` true, removed from) the current environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& unset = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Reads output until `needle` appears after byte `from` (default: the
  /// whole output), or the deadline passes. Returns the offset just past
  /// the match.
  std::optional<std::size_t> WaitForOutput(const std::string& needle,
                                           std::chrono::milliseconds timeout,
                                           std::size_t from = 0);
  /// Counts occurrences of `needle` in the output read so far.
  std::size_t CountInOutput(const std::string& needle) const;
  /// Everything read so far.
  const std::string& output() const { return output_; }

  void Signal(int signo) const;
  /// Waits for the exit and reads what is left of the output; returns the
  /// exit status, or nullopt when the process did not exit normally in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

 private:
  // Reads what is available, waiting at most `timeout`; false at end of file.
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

/// Runs a program to its end (at most `timeout`), returning status and output.
struct RunResult {
  std::optional<int> exit_status;
  std::string output;
};
RunResult RunToEnd(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env = {},
    const std::vector<std::string>& unset = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Open file descriptors and threads of a running process, from /proc.
int CountOpenFds(pid_t pid);
int CountThreads(pid_t pid);

}  // namespace qv::testing_support
