#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace qv::utf8 {
namespace {

// What a first byte promises: the sequence's length and the bounds of its
// second byte (which rule out overlong forms, surrogates and values beyond
// U+10FFFF). Length 0: the byte cannot start a sequence.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes at the start of `s` (whose first byte has `lead`, of a
// length above 1) fit the sequence it starts: `lead.length` when complete.
std::size_t FittingBytes(std::string_view s, const Lead& lead) {
  std::size_t fit = 1;
  while (fit < lead.length && fit < s.size()) {
    const auto c = static_cast<unsigned char>(s[fit]);
    const bool fits =
        fit == 1 ? (c >= lead.low && c <= lead.high) : (c & 0xC0) == 0x80;
    if (!fits) break;
    ++fit;
  }
  return fit;
}

// Repairs `text`: valid sequences are copied, and each invalid start is
// replaced by U+FFFD and skipped by `skip_invalid(fitting bytes)` bytes.
template <class SkipInvalid>
std::string Repair(std::string_view text, SkipInvalid skip_invalid) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Copy the longest ASCII run at once: the common case is all of it.
    const std::size_t ascii = AsciiPrefixLength(text);
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const Lead lead = LeadOf(static_cast<unsigned char>(text.front()));
    const std::size_t fit = lead.length == 0 ? 0 : FittingBytes(text, lead);
    if (lead.length != 0 && fit == lead.length) {
      out.append(text.substr(0, fit));
      text.remove_prefix(fit);
    } else {
      out += kReplacement;
      text.remove_prefix(skip_invalid(fit));
    }
  }
  return out;
}

}  // namespace

std::size_t ValidSequenceLength(std::string_view s) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[0]));
  if (lead.length <= 1) return lead.length;
  return FittingBytes(s, lead) == lead.length ? lead.length : 0;
}

std::size_t AsciiPrefixLength(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::string ToValid(std::string_view text) {
  return Repair(text, [](std::size_t) -> std::size_t { return 1; });
}

std::string ToValidByMaximalSubpart(std::string_view text) {
  return Repair(
      text, [](std::size_t fit) -> std::size_t { return fit == 0 ? 1 : fit; });
}

}  // namespace qv::utf8
