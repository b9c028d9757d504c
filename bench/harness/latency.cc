/*
 * Reduces round-trip samples in nanoseconds to percentiles in microseconds, and takes medians of
 * plain values.
 */
#include "harness/latency.h"

#include <algorithm>
#include <cmath>

namespace qv::bench {
namespace {

// Needs a non-empty, ascending vector; Summarize returns early on an empty one, where size() - 1
// would wrap.
double Percentile(const std::vector<std::int64_t>& sorted, double fraction) {
  // For 150 samples at 0.99 the rank is ceil(148.5) = 149, hence index 148.
  const auto rank = static_cast<std::size_t>(
      std::ceil(fraction * static_cast<double>(sorted.size())));
  const std::size_t index = rank == 0 ? 0 : rank - 1;
  return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) /
         1000.0;
}

}  // namespace

LatencySummary Summarize(std::vector<std::int64_t> round_trips_ns) {
  LatencySummary summary;
  if (round_trips_ns.empty()) return summary;
  std::sort(round_trips_ns.begin(), round_trips_ns.end());
  summary.p50_us = Percentile(round_trips_ns, 0.50);
  summary.p99_us = Percentile(round_trips_ns, 0.99);
  summary.max_us = static_cast<double>(round_trips_ns.back()) / 1000.0;
  return summary;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace qv::bench
