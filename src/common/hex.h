#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Hexadecimal digits: their values, and bytes written as two digits.
namespace qv::hex {

enum class Case { kLower, kUpper };

/// The value of the hex digit `c` (either case), or -1.
[[nodiscard]] constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool IsDigit(char c) { return DigitValue(c) >= 0; }

/// Appends the two digits of `byte`, high one first: 0x3f is "3f" or "3F".
void AppendByte(std::string& out, std::uint8_t byte, Case letters);

/// Every byte of `bytes` as two digits.
[[nodiscard]] std::string Encode(std::string_view bytes, Case letters);

}  // namespace qv::hex
