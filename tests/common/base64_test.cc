#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Base64, DecodesWhatItEncodesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // RFC 4648 §10, padded and without the padding.
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"AAAAAA==", std::string("\0\0\0\0", 4)},
      // Not Base64: a length no encoding has, padding in the wrong place or
      // too much of it, another alphabet, spaces.
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm=v", std::nullopt},
      {"-_8=", std::nullopt},
      {"Zm9v ", std::nullopt},
      {" Zm9v", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::Decode(text), want);
  }
}

}  // namespace
}  // namespace qv
