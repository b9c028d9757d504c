#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      // RFC 4648 §10: every length modulo three.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Proxy credentials: "@" and ":" are bytes like any other.
      {"user:p@ss", "dXNlcjpwQHNz"},
      // The last two letters of the alphabet, and bytes above 0x7F.
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(base64::Encode(bytes), want);
  }
}

}  // namespace
}  // namespace qv
