/*
 * Writes bytes as pairs of hex digits by table lookup, with Encode calling AppendByte for each
 * byte.
 */
#include "common/hex.h"

namespace qv::hex {

void AppendByte(std::string& out, std::uint8_t byte, Case letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = letters == Case::kLower ? kLower : kUpper;
  // 0xA7 splits into 10 and 7, giving "a7" or "A7".
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string Encode(std::string_view bytes, Case letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes)
    AppendByte(out, static_cast<std::uint8_t>(c), letters);
  return out;
}

}  // namespace qv::hex
