/*
 * Checks which texts ParsePort takes as a port from 1 to 65535 and which give nullopt.
 */
#include "common/port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qv {
namespace {

TEST(ParsePort, DecimalFromOneTo65535) {
  struct Case {
    std::string_view text;
    std::optional<int> want;
  };
  // One leading '+' and leading zeros are accepted. 65536 is one past the range, and the twenty
  // nines do not fit in 64 bits: overflow must give nullopt, not a wrapped number.
  const Case cases[] = {
      {"3000", 3000},
      {"+3000", 3000},
      {"03000", 3000},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"65536", std::nullopt},
      {"-3000", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 3000", std::nullopt},
      {"3 000", std::nullopt},
      {"3000x", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsePort(text), want);
  }
}

}  // namespace
}  // namespace qv
