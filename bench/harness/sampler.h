#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::bench {

/// Samples a process's RSS and thread count on its own thread until
/// destroyed or Stop is called, keeping the extremes.
class Sampler {
 public:
  Sampler(pid_t pid, std::chrono::milliseconds period);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void Stop();
  long max_rss_kib() const { return max_rss_kib_; }
  long min_threads() const { return min_threads_; }
  long max_threads() const { return max_threads_; }
  long samples() const { return samples_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> max_rss_kib_{0};
  std::atomic<long> min_threads_{0};
  std::atomic<long> max_threads_{0};
  std::atomic<long> samples_{0};
  std::thread thread_;
};

}  // namespace qv::bench
