#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Ascii, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ALL@[`{09", "all@[`{09"},  // the neighbours of A-Z and a-z stay
      {"Stra\xC3\x9F"
       "E \xC3\x84",
       "stra\xC3\x9F"
       "e \xC3\x84"},  // UTF-8 bytes stay
      {std::string("N\0L", 3), std::string("n\0l", 3)},
  };
  for (const auto& [text, lower] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ascii::ToLower(text), lower);
    EXPECT_TRUE(ascii::EqualsIgnoringCase(text, lower));
    EXPECT_TRUE(ascii::EqualsIgnoringCase(lower, text));
  }
}

TEST(Ascii, TellsDifferentTextApart) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  const Case cases[] = {
      {"Host", "Hosts"},         // a prefix
      {"@", "`"},                // 0x40 and 0x60 differ by the case bit
      {"[", "{"},                // so do 0x5B and 0x7B
      {"\xC3\x84", "\xC3\xA4"},  // Ä and ä are not ASCII letters
      {"", "x"},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(std::string(a) + " / " + std::string(b));
    EXPECT_FALSE(ascii::EqualsIgnoringCase(a, b));
  }
}

TEST(Ascii, MapsSingleCharacters) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(ascii::ToLower(c), upper ? static_cast<char>(c + 32) : c) << i;
    EXPECT_EQ(ascii::ToUpper(c), lower ? static_cast<char>(c - 32) : c) << i;
  }
}

TEST(Ascii, TrimsTheGivenSpaceAtBothEnds) {
  struct Case {
    std::string_view text, space, want;
  };
  const Case cases[] = {
      {"", ascii::kFieldSpace, ""},
      {" \t ", ascii::kFieldSpace, ""},
      {"\t a b \t", ascii::kFieldSpace, "a b"},
      {"a\r\n", ascii::kFieldSpace, "a\r\n"},  // only spaces and tabs in a field
      {"\r\n key \v\f", ascii::kWhiteSpace, "key"},
  };
  for (const auto& [text, space, want] : cases) {
    EXPECT_EQ(ascii::Trim(text, space), want) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace qv
