/*
 * Sets or unsets one variable per case and checks that GetEnv returns its value, with an empty
 * string for both an empty and an unset variable.
 */
#include "common/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace qv {
namespace {

TEST(Env, ReadsAVariableAndEmptyWhenUnset) {
  constexpr const char* kName = "QUORVANEL_ENV_TEST";
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::string want;
  };
  const Case cases[] = {
      {"set", "set"},
      {"with spaces = and more", "with spaces = and more"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      // The final 1 lets setenv replace the value the previous case left.
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(GetEnv(kName), want);
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace qv
