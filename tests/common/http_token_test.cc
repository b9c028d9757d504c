/*
 * Checks IsTokenChar on all 256 byte values against a rule spelled out here, then IsHttpToken on
 * whole strings that must pass or fail.
 */
#include "common/http_token.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qv {
namespace {

TEST(HttpToken, TokenCharactersAreLettersDigitsAndSomeMarks) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (int i = 0; i < 256; ++i) {
    // Counting in int reaches the bytes from 128 up; where char is signed they arrive as negative
    // values and must still be refused.
    const char c = static_cast<char>(i);
    const bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') ||
                      (c != '\0' && kMarks.find(c) != std::string_view::npos);
    EXPECT_EQ(IsTokenChar(c), want) << i;
  }
}

TEST(HttpToken, ATokenIsOneOrMoreTokenCharacters) {
  struct Case {
    // An owning string can hold a NUL: "a\0b" built with length 3 keeps all three bytes, where the
    // bare literal would end after "a".
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", true},
      {"x-a.b_c~1", true},
      {"GET", true},
      {"!", true},
      {"", false},
      {"bad name", false},
      {"name:", false},
      {"a\tb", false},
      {"(comment)", false},
      {"\"quoted\"", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsHttpToken(text), want);
  }
}

}  // namespace
}  // namespace qv
