#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace qv::testing_support {
namespace {

// A sanitizer report in a child must fail the test that started it: the
// child stops at the first report, with an exit status that no test takes
// for success. Asked for only where neither the test nor the caller's
// environment says otherwise; programs built without sanitizers ignore them.
const EnvList kSanitizerDefaults = {
    {"ASAN_OPTIONS", "halt_on_error=1:abort_on_error=0:exitcode=99"},
    {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"},
    {"TSAN_OPTIONS", "halt_on_error=1:exitcode=99"},
};

// Environment strings for execve: this process's, with `env` and `unset`
// applied, and the sanitizer defaults where nothing else set them.
std::vector<std::string> MergedEnvironment(
    const EnvList& env, const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  const auto set_in_env = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const auto& e) { return e.first == name; });
  };
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool dropped =
        std::find(unset.begin(), unset.end(), name) != unset.end();
    if (!set_in_env(name) && !dropped) out.emplace_back(text);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  for (const auto& [name, value] : kSanitizerDefaults) {
    if (!set_in_env(name) && std::getenv(name.c_str()) == nullptr)
      out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace

Spawned SpawnWithOutputPipe(const std::string& program,
                            const std::vector<std::string>& args,
                            const EnvList& env,
                            const std::vector<std::string>& unset,
                            const SpawnOptions& options) {
  // Everything execve needs is built before the fork: the child may only
  // make async-signal-safe calls.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = MergedEnvironment(env, unset);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t parent = getpid();
  if (options.started) *options.started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (options.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    if (options.close_other_fds) syscall(SYS_close_range, 3U, ~0U, 0U);
    // Signals the caller ignores must reach the child as usual.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

}  // namespace qv::testing_support
