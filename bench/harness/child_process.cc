/*
 * Runs a program started by SpawnWithOutputPipe, collects the start of its output with arrival
 * times, and ends and reaps it. A drain thread reads the pipe and is the sole writer of head_,
 * arrivals_ and eof_; WaitForOutput reads them under the same mu_ and is woken through cv_. The
 * owner's thread handles signals and reaping, and a mutex-guarded set of pids lets KillAllChildren
 * reach children without their objects.
 */
#include "harness/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "support/spawn.h"

namespace qv::bench {
namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;

std::mutex children_mu;
std::set<pid_t> children;  // guarded by children_mu

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args, const Env& env,
                           const std::vector<std::string>& unset) {
  testing_support::SpawnOptions options;
  options.die_with_parent = true;
  // Sockets of the driver must not leak into the client.
  options.close_other_fds = true;
  // The spawn call writes the start time straight into the member that started() returns.
  options.started = &started_;
  const testing_support::Spawned child =
      testing_support::SpawnWithOutputPipe(program, args, env, unset, options);
  pid_ = child.pid;
  stdout_fd_ = child.stdout_fd;
  {
    const std::lock_guard lock(children_mu);
    children.insert(pid_);
  }
  drain_ = std::thread([this] { Drain(); });
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Reap(std::chrono::seconds(5));
  }
  stopping_ = true;
  drain_.join();
  // Closed after the join: the thread polls this descriptor, and a closed number could be reused
  // for another file.
  close(stdout_fd_);
}

void ChildProcess::Drain() {
  char chunk[16384];
  while (!stopping_) {
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    if (ready <= 0) continue;
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Stamped before mu_ is taken, so that waiting for the lock does not count as output delay.
    const Clock::time_point now = Clock::now();
    if (n <= 0) break;
    output_bytes_ += static_cast<std::size_t>(n);
    const std::lock_guard lock(mu_);
    if (head_.size() < kHeadLimit) {
      head_.append(chunk, static_cast<std::size_t>(n));
      arrivals_.emplace_back(head_.size(), now);
      cv_.notify_all();
    }
  }
  const std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<Clock::time_point> ChildProcess::WaitForOutput(
    std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t found = std::string::npos;
  cv_.wait_for(lock, timeout, [&] {
    // Searches from the beginning each time, because the text may be split across two chunks.
    found = head_.find(needle);
    // A full head ends the wait early, as nothing more will be appended to it.
    return found != std::string::npos || eof_ || head_.size() >= kHeadLimit;
  });
  if (found == std::string::npos) return std::nullopt;
  // The first chunk whose end is past the needle's end brought it.
  for (const auto& [end, when] : arrivals_) {
    // Chunks of 100 and 50 bytes are stored with the ends 100 and 150. A 10-byte needle found at
    // 95 ends at 105, so the second chunk's time is returned.
    if (end >= found + needle.size()) return when;
  }
  return std::nullopt;
}

bool ChildProcess::Reap(std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as reaped.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      const std::lock_guard lock(children_mu);
      children.erase(pid_);
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Makes a second call harmless, and after a reap the pid may already belong to another process.
  if (reaped_) return;
  kill(pid_, SIGTERM);
  if (Reap(grace)) return;
  kill(pid_, SIGKILL);
  Reap(std::chrono::seconds(5));
}

void KillAllChildren() {
  const std::lock_guard lock(children_mu);
  // Only sends the signal; the entries stay in the set until Reap erases them.
  for (const pid_t pid : children) kill(pid, SIGKILL);
}

}  // namespace qv::bench
