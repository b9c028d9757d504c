/*
 * Checks percent escapes in both directions. Each text is given to DecodeStrict and to
 * HasMalformedEscape, which have to agree, and each escape that AppendEscape writes is decoded
 * back to its byte. IsUnreserved is tried on all 256 byte values.
 */
#include "common/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

TEST(Percent, DecodesStrictlyAndFindsMalformedEscapes) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // nullopt: malformed
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%2Bb%20c+d", "a+b c+d"},  // '+' stays '+'
      {"%5f%5F", "__"},            // either case of digits
      {"%00", std::string("\0", 1)},
      {"%ff", "\xFF"},
      {"%2541", "%41"},  // decoded once only
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"x%4", std::nullopt},  // cut short at the end
      {"%g0", std::nullopt},
      {"%0g", std::nullopt},
      {"ok%41%", std::nullopt},  // a good escape before a bad one
  };
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    const auto got = percent::DecodeStrict(text);
    EXPECT_EQ(percent::HasMalformedEscape(text), !decoded);
    // An ASSERT, since the branches below read *got and *decoded, or got.error(), and each of
    // those exists only when both sides agree.
    ASSERT_EQ(got.has_value(), decoded.has_value());
    if (got) {
      EXPECT_EQ(*got, *decoded);
    } else {
      EXPECT_EQ(got.error().message(), "malformed % escape");
    }
  }
}

TEST(Percent, EscapesWithUpperCaseDigits) {
  struct Case {
    std::uint8_t byte;
    std::string_view escape;
  };
  const Case cases[] = {
      {0x00, "%00"}, {' ', "%20"}, {'%', "%25"}, {0xAB, "%AB"}, {0xFF, "%FF"},
  };
  for (const auto& [byte, escape] : cases) {
    std::string out = "x";
    percent::AppendEscape(out, byte);
    EXPECT_EQ(out, "x" + std::string(escape));
    // The round trip: 0xAB is written as "%AB" and must decode to that single byte.
    EXPECT_EQ(percent::DecodeStrict(escape).value(),
              std::string(1, char(byte)));
  }
}

TEST(Percent, UnreservedCharacters) {
  std::string unreserved;
  for (int i = 0; i < 256; ++i) {
    if (percent::IsUnreserved(static_cast<char>(i))) unreserved += char(i);
  }
  // The loop climbs through the byte values, so the expected text is in ASCII order, from '-'
  // (0x2D) to '~' (0x7E).
  EXPECT_EQ(unreserved,
            "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_"
            "abcdefghijklmnopqrstuvwxyz~");
}

}  // namespace
}  // namespace qv
