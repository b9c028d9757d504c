#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::relay {

/// The decoded value of the first `name` parameter of a query string
/// ("a=1&b=2", without '?'); nullopt when absent.
Result<std::optional<std::string>> QueryParam(std::string_view query,
                                              std::string_view name);

/// A request target split at the first '?'.
struct Target {
  std::string_view path;
  std::string_view query;  // without '?'
  bool has_query = false;
};
Target SplitTarget(std::string_view target);

}  // namespace qv::relay
