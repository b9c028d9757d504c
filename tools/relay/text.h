#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay {

/// Decodes %XX escapes (RFC 3986; '+' stays '+'). Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view in);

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

/// `in` with every invalid UTF-8 sequence replaced by U+FFFD, so that it can
/// travel in a WebSocket text message (whose receiver validates UTF-8).
std::string SanitizeUtf8(std::string_view in);

/// ASCII case-insensitive equality, for HTTP field names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace relay
