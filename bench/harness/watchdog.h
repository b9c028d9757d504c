#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::bench {

/// Bounds a whole driver run: if it is still alive after `limit`, kills the
/// client children and exits with status 3, whatever is stuck.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();  // disarms
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace qv::bench
