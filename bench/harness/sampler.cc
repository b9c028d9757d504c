/*
 * Polls a process from a background thread until stopped or a reading fails, publishing the
 * extremes through atomics that can be read meanwhile.
 */
#include "harness/sampler.h"

#include <algorithm>

#include "harness/proc_stats.h"

namespace qv::bench {

Sampler::Sampler(pid_t pid, std::chrono::milliseconds period) {
  thread_ = std::thread([this, pid, period] {
    while (!stop_) {
      const auto rss = RssKiB(pid);
      const auto threads = ThreadCount(pid);
      if (!rss || !threads) return;  // the process is gone
      // The first sample replaces the initial 0, which would otherwise remain the minimum.
      max_rss_kib_ = std::max<long>(max_rss_kib_, *rss);
      min_threads_ =
          samples_ ? std::min<long>(min_threads_, *threads) : *threads;
      max_threads_ = std::max<long>(max_threads_, *threads);
      ++samples_;
      std::this_thread::sleep_for(period);
    }
  });
}

Sampler::~Sampler() { Stop(); }

void Sampler::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::bench
