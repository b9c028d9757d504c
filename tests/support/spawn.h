#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing_support {

/// Environment entries as name and value.
using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  /// The child gets SIGKILL when the thread that started it ends, so that a
  /// driver killed in the middle leaves no child behind.
  bool die_with_parent = false;
  /// Descriptors above standard error are closed in the child, even those
  /// without close-on-exec (sockets of the caller's servers).
  bool close_other_fds = false;
  /// When set, receives the time taken just before the fork.
  std::chrono::steady_clock::time_point* started = nullptr;
};

/// A started child: its id and the read end of its standard output.
struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;  // close-on-exec; the caller owns it
};

/// Starts `program` with `args`: standard input is /dev/null, standard
/// output a pipe; the environment is this process's without the names in
/// `unset`, with `env` added (replacing entries of the same name); SIGINT
/// and SIGTERM have their default action. Throws std::runtime_error when it
/// cannot start.
Spawned SpawnWithOutputPipe(const std::string& program,
                            const std::vector<std::string>& args,
                            const EnvList& env,
                            const std::vector<std::string>& unset,
                            const SpawnOptions& options = {});

}  // namespace qv::testing_support
