/*
 * Checks that Iso8601 prints a time point as UTC with three digits of milliseconds.
 */
#include "common/utc_time.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Iso8601, UtcWithMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds since_epoch;
    std::string want;
  };
  // One millisecond before the epoch must borrow from the seconds and the date, giving
  // 23:59:59.999 of the day before. 1709251199999 is the last millisecond of a leap day.
  const Case cases[] = {
      {milliseconds(0), "1970-01-01T00:00:00.000Z"},
      {milliseconds(-1), "1969-12-31T23:59:59.999Z"},
      {milliseconds(946684800000), "2000-01-01T00:00:00.000Z"},
      {milliseconds(1709251199999), "2024-02-29T23:59:59.999Z"},
      {milliseconds(1797384225678), "2026-12-16T01:23:45.678Z"},
  };
  for (const auto& [since_epoch, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Iso8601(std::chrono::system_clock::time_point(since_epoch)),
              want);
  }
}

}  // namespace
}  // namespace qv
