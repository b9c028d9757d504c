/*
 * Whole-string case folding, comparison and trimming, built on the header's single-character
 * ToLower.
 */
#include "common/ascii.h"

namespace qv::ascii {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text, std::string_view space) {
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // Some character outside `space` exists here, so the second search succeeds: " ab " gives first
  // 1, last 2, length 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace qv::ascii
