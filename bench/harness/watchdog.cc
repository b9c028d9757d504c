/*
 * A thread sleeps until disarmed or out of time, and in the latter case ends the whole process.
 */
#include "harness/watchdog.h"

#include <cstdio>
#include <cstdlib>

#include "harness/child_process.h"

namespace qv::bench {

Watchdog::Watchdog(std::chrono::seconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
    std::fprintf(stderr, "watchdog: still running after %llds; giving up\n",
                 static_cast<long long>(limit.count()));
    KillAllChildren();
    // _Exit runs no destructors or atexit handlers, so a stuck thread cannot hold up the exit.
    std::_Exit(3);
  });
}

Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace qv::bench
