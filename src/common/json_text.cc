#include "common/json_text.h"

#include <array>

#include "common/hex.h"
#include "common/utf8.h"

namespace qv {
namespace {

// The bytes a JSON string can hold as they are, as a table for the hot loop.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Copy the longest run of bytes that need no escaping in one go.
    std::size_t plain = 0;
    while (plain < text.size() &&
           kPlainJsonByte[static_cast<unsigned char>(text[plain])]) {
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;

    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const std::size_t length = utf8::ValidSequenceLength(text);
      if (length == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
        continue;
      }
      const std::string_view sequence = text.substr(0, length);
      if (sequence == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (sequence == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += sequence;
      }
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters, and <, > and &
        out += "\\u00";
        hex::AppendByte(out, c, hex::Case::kLower);
    }
    text.remove_prefix(1);
  }
  out += '"';
}

std::string ErrorObject(std::string_view description) {
  std::string out = "{\"error\":";
  AppendJsonString(out, description);
  out += '}';
  return out;
}

}  // namespace qv
