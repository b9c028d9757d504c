/*
 * Parses a port in stages: strip one sign, insist on digits, convert, then check the range.
 */
#include "common/port.h"

#include <charconv>
#include <cstdint>

namespace qv {

std::optional<int> ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-" ends up empty here.
  if (text.empty()) return std::nullopt;
  // This also refuses a second sign, as in "+-80".
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that "-9223372036854775808" fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits too many for 64 bits fail here with result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  // "+80" gives 80, while "-80" and even "-0" are refused.
  if (negative || magnitude < 1 || magnitude > 65535) return std::nullopt;
  return static_cast<int>(magnitude);
}

}  // namespace qv
