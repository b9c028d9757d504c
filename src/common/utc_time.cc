#include "common/utc_time.h"

namespace qv {
namespace {

// Appends `value` as exactly `digits` decimal digits.
void AppendDigits(std::string& out, long value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text, static_cast<std::size_t>(digits));
}

}  // namespace

// Written by hand from the calendar types: every JSON line carries a time,
// and gmtime_r with a formatting library cost more than the rest of the
// line's fields.
std::string Iso8601(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss clock(ms - day);
  std::string out;
  out.reserve(24);
  AppendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendDigits(out, clock.hours().count(), 2);
  out += ':';
  AppendDigits(out, clock.minutes().count(), 2);
  out += ':';
  AppendDigits(out, clock.seconds().count(), 2);
  out += '.';
  AppendDigits(out, clock.subseconds().count(), 3);
  out += 'Z';
  return out;
}

}  // namespace qv
