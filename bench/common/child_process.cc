/*
 * Starts a program with its standard output on a pipe, notes when the early chunks of that output
 * arrive, and kills and reaps the process on destruction. The constructor forks and then starts a
 * drain thread; that thread fills head_ and arrivals_ under mu_, and WaitForOutput sleeps on cv_
 * until the wanted text shows up there. Reap collects the exit status and takes the pid out of the
 * file-wide set that KillAllChildren walks.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// Bytes of output kept for searching. Drain tests the size before it appends a whole chunk, so
// head_ can end up to 16383 bytes above this.
constexpr std::size_t kHeadLimit = 64 * 1024;

std::mutex children_mu;
std::set<pid_t> children;  // guarded by children_mu

// Environment strings for execve: this process's, with `env` and `unset`
// applied.
std::vector<std::string> MergedEnvironment(
    const ChildProcess::Env& env, const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' counts as all name, because substr clamps npos to the end of the text.
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& e) {
      return e.first == name;
    });
    const bool dropped = std::find(unset.begin(), unset.end(), name) != unset.end();
    if (!replaced && !dropped) out.emplace_back(text);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const Env& env,
                           const std::vector<std::string>& unset) {
  // Everything execve needs is built before the fork: the child may only
  // make async-signal-safe calls.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_text, so it must not change from here until execve; the same
  // holds for env_text and envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = MergedEnvironment(env, unset);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t parent = getpid();
  // Taken before the fork so that a start-up time measured from it includes the fork itself.
  started_ = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is armed only after the fork, so a parent that died before that would never
    // trigger it. A changed parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The copy made by dup2 does not carry close-on-exec, so it survives execve while the original
    // pipe ends do not.
    dup2(fds[1], STDOUT_FILENO);
    // Sockets of the driver must not leak into the client.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the parent then sees the output end without any text.
    _exit(127);
  }
  // While the parent held a write end, the drain thread could never read end of file.
  close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];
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
  // A descendant of the child can hold the pipe open after the child is gone, so the thread is
  // told to stop instead of being left to wait for end of file. It notices within one 100 ms poll.
  stopping_ = true;
  drain_.join();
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
    const Clock::time_point now = Clock::now();
    if (n <= 0) break;
    output_bytes_ += static_cast<std::size_t>(n);
    const std::lock_guard lock(mu_);
    // Once the head is full, output is still read and counted but dropped, so the child does not
    // block on a full pipe.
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
    found = head_.find(needle);
    return found != std::string::npos || eof_ || head_.size() >= kHeadLimit;
  });
  if (found == std::string::npos) return std::nullopt;
  // The first chunk whose end is past the needle's end brought it.
  for (const auto& [end, when] : arrivals_) {
    if (end >= found + needle.size()) return when;
  }
  return std::nullopt;
}

bool ChildProcess::Reap(std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      const std::lock_guard lock(children_mu);
      children.erase(pid_);
      return true;
    }
    // Tested after waitpid, so even a zero timeout looks at the child once.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  kill(pid_, SIGTERM);
  if (Reap(grace)) return;
  kill(pid_, SIGKILL);
  Reap(std::chrono::seconds(5));
}

void KillAllChildren() {
  const std::lock_guard lock(children_mu);
  for (const pid_t pid : children) kill(pid, SIGKILL);
}

}  // namespace bench
