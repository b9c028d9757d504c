#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

const std::string r(utf8::kReplacement);

// Each input with both repairs: one U+FFFD a bad byte, and one a maximal
// subpart (a sequence cut short counts once).
TEST(Utf8, RepairsInvalidSequences) {
  const std::string ascii16 = "abcdefghijklmnop";
  struct Case {
    std::string in;
    std::string each_byte;
    std::string by_subpart;
  };
  const Case cases[] = {
      {"", "", ""},
      {ascii16, ascii16, ascii16},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"abcdefghi\xFFjklmnop", "abcdefghi" + r + "jklmnop",
       "abcdefghi" + r + "jklmnop"},
      {"abcdefg\xC3\xA9", "abcdefg\xC3\xA9",
       "abcdefg\xC3\xA9"},  // across the 8-byte step
      {"abcdefg\xC3", "abcdefg" + r, "abcdefg" + r},
      {"\xC0\xAF", r + r, r + r},                          // overlong '/'
      {"\xE0\x80\x80", r + r + r, r + r + r},              // overlong, 3 bytes
      {"\xED\xA0\x80", r + r + r, r + r + r},              // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},  // beyond U+10FFFF
      {"\xF5\x80", r + r, r + r},                          // never a first byte
      {"\xE2\x82", r + r, r},               // truncated at the end
      {"\xE2\x82x", r + r + "x", r + "x"},  // truncated in the middle
      {"\xF0\x9F\x98z", r + r + r + "z", r + "z"},
      {"\x80", r, r},  // stray continuation
      {"\xF0\x9F\x98\x80" + ascii16 + "\xC0\xAF",
       "\xF0\x9F\x98\x80" + ascii16 + r + r,
       "\xF0\x9F\x98\x80" + ascii16 + r + r},
  };
  for (const auto& [in, each_byte, by_subpart] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8::ToValid(in), each_byte);
    EXPECT_EQ(utf8::ToValidByMaximalSubpart(in), by_subpart);
  }
}

TEST(Utf8, MeasuresSequencesAndAsciiRuns) {
  struct Case {
    std::string in;
    std::size_t sequence;  // ValidSequenceLength
    std::size_t ascii;     // AsciiPrefixLength
  };
  const Case cases[] = {
      {"a", 1, 1},
      {"\xC3\xA9x", 2, 0},
      {"\xE2\x82\xAC", 3, 0},
      {"\xF0\x9F\x98\x80", 4, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0},  // U+10FFFF, the last one
      {"\xEF\xBF\xBD", 3, 0},
      {"\xE2\x82", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xED\x9F\xBF", 3, 0},  // U+D7FF, just below the surrogates
      {"\xED\xA0\x80", 0, 0},
      {"abcdefgh12345678\x80", 1, 16},
      {"abcdefg\xC3\xA9", 1, 7},
  };
  for (const auto& [in, sequence, ascii] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8::ValidSequenceLength(in), sequence);
    EXPECT_EQ(utf8::AsciiPrefixLength(in), ascii);
  }
}

// Bytes are checked eight at a time while they are ASCII: bad bytes and
// characters at every place of that step.
TEST(Utf8, ToValidReplacesEachBadByteWherever) {
  const std::string ascii16 = "abcdefghijklmnop";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {ascii16, ascii16},
      {"abcdefghi\xFFjklmnop", "abcdefghi\uFFFDjklmnop"},
      {"abcdefg\xC3\xA9",
       "abcdefg\xC3\xA9"},  // a character across the 8-byte step
      {"abcdefg\xC3", "abcdefg\uFFFD"},
      {"\xF0\x9F\x98\x80" + ascii16 + "\xC0\xAF",
       "\xF0\x9F\x98\x80" + ascii16 + "\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8::ToValid(in), want) << in;
}

}  // namespace
}  // namespace qv
