#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/latency.h"
#include "support/spawn.h"

namespace qv::bench {

/// The client under test as a child process. Its standard output goes to a
/// pipe that a thread drains (so it never blocks on a full pipe), keeping the
/// first bytes for WaitForOutput. The child dies with this process
/// (PR_SET_PDEATHSIG) and is killed and reaped on destruction.
class ChildProcess {
 public:
  using Env = testing_support::EnvList;

  /// Starts `program` with `args`; `env` entries are added to (or replace
  /// those of) this process's environment, the variables named in `unset`
  /// are left out. Throws when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Env& env, const std::vector<std::string>& unset);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Taken just before the fork.
  Clock::time_point started() const { return started_; }

  /// When `needle` first appeared on standard output (as seen by the drain
  /// thread); nullopt if it did not within `timeout` or the output ended.
  std::optional<Clock::time_point> WaitForOutput(
      std::string_view needle, std::chrono::milliseconds timeout);
  std::size_t output_bytes() const { return output_bytes_; }

  /// SIGTERM, then SIGKILL if it has not exited within `grace`; reaps it.
  void Stop(std::chrono::milliseconds grace);

 private:
  void Drain();
  bool Reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  Clock::time_point started_{};
  bool reaped_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;  // the start of the output, for WaitForOutput
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
  bool eof_ = false;
  std::atomic<std::size_t> output_bytes_{0};
  std::atomic<bool> stopping_{false};
  std::thread drain_;
};

/// SIGKILLs every child still running; for the watchdog.
void KillAllChildren();

}  // namespace qv::bench
