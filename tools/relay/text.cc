#include "relay/text.h"

#include <cstdint>

namespace relay {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Length of the UTF-8 sequence that `lead` starts and the allowed range of
// its second byte (which rules out overlong forms, surrogates and values
// beyond U+10FFFF); length 0 for a byte that cannot start a sequence.
struct LeadInfo {
  int length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};
LeadInfo Lead(std::uint8_t b) {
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

}  // namespace

Result<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return std::unexpected(Error{"decoding the query", "malformed % escape"});
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<std::optional<std::string>> QueryParam(std::string_view query,
                                              std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    if (*key != name) continue;
    if (eq == std::string_view::npos) return std::optional<std::string>("");
    auto value = PercentDecode(pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

Target SplitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}, false};
  return {target.substr(0, q), target.substr(q + 1), true};
}

std::string SanitizeUtf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    const LeadInfo lead = Lead(b);
    if (lead.length == 1) {
      out += in[i++];
      continue;
    }
    // Count the bytes that continue the sequence correctly.
    std::size_t good = lead.length == 0 ? 0 : 1;
    while (good > 0 && good < static_cast<std::size_t>(lead.length) &&
           i + good < in.size()) {
      const auto c = static_cast<std::uint8_t>(in[i + good]);
      const bool ok = good == 1 ? (c >= lead.second_min && c <= lead.second_max)
                                : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (lead.length > 0 && good == static_cast<std::size_t>(lead.length)) {
      out.append(in.substr(i, good));
      i += good;
    } else {
      // One replacement for the longest broken prefix, as WHATWG decoders do.
      out += kReplacement;
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace relay
