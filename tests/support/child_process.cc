/*
 * Runs a program with its standard output on a pipe and gathers that output in output_ for tests
 * to search. ReadSome does the reading; WaitForOutput and WaitForExit call it in short steps so
 * that they can check a deadline in between. stdout_fd_ turns -1 at end of file, and exited_
 * records that the child was reaped, after which its pid must not be used again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.h"

namespace qv::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& unset) {
  const Spawned child = SpawnWithOutputPipe(
      program, args, EnvList(env.begin(), env.end()), unset);
  pid_ = child.pid;
  stdout_fd_ = child.stdout_fd;
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so the kill depends on exited_ being
  // false. The waitpid after SIGKILL leaves no zombie.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool ChildProcess::ReadSome(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return false;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  const int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  // A time-out or an interrupted poll counts as still open: the caller checks its own deadline and
  // tries again.
  if (ready <= 0) return true;
  char buffer[65536];
  const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  // End of file or a read error: with -1 stored, later calls return false at once.
  close(stdout_fd_);
  stdout_fd_ = -1;
  return false;
}

std::optional<std::size_t> ChildProcess::WaitForOutput(
    const std::string& needle, std::chrono::milliseconds timeout,
    std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto at = output_.find(needle, std::min(from, output_.size()));
    if (at != std::string::npos) return at + needle.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!ReadSome(std::min(left, std::chrono::milliseconds(100))) &&
        output_.find(needle, std::min(from, output_.size())) ==
            std::string::npos) {
      return std::nullopt;
    }
  }
}

std::size_t ChildProcess::CountInOutput(const std::string& needle) const {
  std::size_t count = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa", at 0 and at 2.
  for (auto at = output_.find(needle); at != std::string::npos;
       at = output_.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

void ChildProcess::Signal(int signo) const {
  if (!exited_) kill(pid_, signo);
}

std::optional<int> ChildProcess::WaitForExit(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (!exited_) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps a child that fills the pipe from blocking on its write and so
    // not exiting.
    ReadSome(std::chrono::milliseconds(20));
  }
  // Drain what the process left in the pipe; bounded in case a descendant
  // still holds the write end.
  const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_deadline &&
         ReadSome(std::chrono::milliseconds(50))) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

RunResult RunToEnd(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset,
                   std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, env, unset);
  const auto status = child.WaitForExit(timeout);
  // After a time-out the child is still running; its destructor kills it once the output has been
  // copied.
  return {status, child.output()};
}

int CountOpenFds(pid_t pid) {
  int count = 0;
  std::error_code ec;
  // With `ec` a directory that cannot be opened gives an empty range, so a process that is gone
  // counts 0.
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

int CountThreads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the 8 characters of "Threads:"; atoi skips the blanks before it.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace qv::testing_support
