#include "common/base64.h"

#include <cstdint>

namespace qv::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint32_t Byte(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// The value of the Base64 digit `c`, or -1.
int DigitValue(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t group =
        Byte(bytes, i) << 16 | Byte(bytes, i + 1) << 8 | Byte(bytes, i + 2);
    for (const int shift : {18, 12, 6, 0})
      out += kAlphabet[(group >> shift) & 63];
  }
  // One or two bytes left: two or three characters, then padding to four.
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  std::uint32_t group = Byte(bytes, i) << 16;
  if (left == 2) group |= Byte(bytes, i + 1) << 8;
  out += kAlphabet[(group >> 18) & 63];
  out += kAlphabet[(group >> 12) & 63];
  out += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  // Padding only fills the last group of four: at most two "=".
  if (text.size() % 4 == 0) {
    for (int i = 0; i < 2 && text.ends_with('='); ++i) text.remove_suffix(1);
  }
  // A lone digit carries six bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  for (const char c : text)
    if (DigitValue(c) < 0) return std::nullopt;

  std::optional<std::string> out(std::in_place);
  out->reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    group = (group << 6 | static_cast<std::uint32_t>(DigitValue(c))) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace qv::base64
