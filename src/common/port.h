#pragma once

#include <optional>
#include <string_view>

namespace qv {

/// A TCP port as a user writes it: an optional sign, decimal digits only
/// (leading zeros allowed), 1 to 65535.
[[nodiscard]] std::optional<int> ParsePort(std::string_view text);

}  // namespace qv
