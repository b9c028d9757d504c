#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::bench {

using Clock = std::chrono::steady_clock;

/// What one closed-loop run (through the tunnel or direct) observed.
struct RunStats {
  std::size_t sent = 0;
  std::size_t answered = 0;
  std::size_t errors = 0;  // answers that were not 200, or did not read
  bool timed_out = false;  // the deadline passed before every answer came
  bool broken = false;     // the connection failed during the run
  std::vector<std::int64_t> round_trips_ns;  // one per answer
  double seconds = 0;                        // first send to last answer
  Clock::time_point last_send{};
  Clock::time_point first_answer{};

  double PerSecond() const { return seconds > 0 ? answered / seconds : 0; }
  bool Clean() const {
    return !timed_out && !broken && errors == 0 && answered == sent;
  }
};

/// Percentiles of round trips, in microseconds.
struct LatencySummary {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

/// Nearest-rank percentiles; sorts a copy.
LatencySummary Summarize(std::vector<std::int64_t> round_trips_ns);

/// The median of `values` (0 when empty).
double Median(std::vector<double> values);

}  // namespace qv::bench
