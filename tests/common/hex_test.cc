/*
 * Checks hex digit values against all 256 byte values, and the encoding of whole strings and of
 * single appended bytes.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Hex, DigitValues) {
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, values from 128 up become negative here, and they must still count as
    // non-digits.
    const char c = static_cast<char>(i);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex::DigitValue(c), want) << i;
    EXPECT_EQ(hex::IsDigit(c), want >= 0) << i;
  }
}

TEST(Hex, EncodesEachByteAsTwoDigits) {
  struct Case {
    std::string bytes;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {std::string("\0", 1), "00", "00"},
      {"\x0f\xf0", "0ff0", "0FF0"},
      {"\x3c\xab\xff", "3cabff", "3CABFF"},
      {"az", "617a", "617A"},
  };
  for (const auto& [bytes, lower, upper] : cases) {
    SCOPED_TRACE(lower);
    EXPECT_EQ(hex::Encode(bytes, hex::Case::kLower), lower);
    EXPECT_EQ(hex::Encode(bytes, hex::Case::kUpper), upper);
    // The prefix shows that AppendByte adds to the string and keeps what it already holds.
    std::string appended = "0x";
    for (const char c : bytes) {
      hex::AppendByte(appended, static_cast<std::uint8_t>(c),
                      hex::Case::kLower);
    }
    EXPECT_EQ(appended, "0x" + lower);
  }
}

}  // namespace
}  // namespace qv
