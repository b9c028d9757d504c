/*
 * Decodes and checks percent escapes through one shared helper, EscapedByte, so both callers agree
 * on what is malformed.
 */
#include "common/percent.h"

#include "common/hex.h"

namespace qv::percent {
namespace {

// The byte of the escape at `text[at]` (a "%"), or -1 when it is malformed.
int EscapedByte(std::string_view text, std::size_t at) {
  // Both digits must be present: for "%4", 0 + 2 reaches the size 2 and the escape is malformed.
  if (at + 2 >= text.size()) return -1;
  const int high = hex::DigitValue(text[at + 1]);
  const int low = hex::DigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

void AppendEscape(std::string& out, std::uint8_t byte) {
  out += '%';
  hex::AppendByte(out, byte, hex::Case::kUpper);
}

bool HasMalformedEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos;
       i = text.find('%', i + 1)) {
    if (EscapedByte(text, i) < 0) return true;
  }
  return false;
}

Result<std::string> DecodeStrict(std::string_view text) {
  std::string out;
  // Decoding never lengthens text, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int byte = EscapedByte(text, i);
    if (byte < 0) return std::unexpected(Error::Failure("malformed % escape"));
    out += static_cast<char>(byte);
    // The loop adds the third step: over "%41", i goes from 0 to 2 here, then to 3.
    i += 2;
  }
  return out;
}

}  // namespace qv::percent
