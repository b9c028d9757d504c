#pragma once

#include <string>

namespace qv {

/// The value of the environment variable `name`; empty when it is not set.
[[nodiscard]] std::string GetEnv(const char* name);

}  // namespace qv
