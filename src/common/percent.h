#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

/// Percent-encoding (RFC 3986 2.1): "%" and two hex digits stand for a byte.
namespace qv::percent {

/// ALPHA, DIGIT, "-", ".", "_" and "~": what never needs an escape.
[[nodiscard]] constexpr bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

/// Appends the escape of `byte`, with upper-case digits: ' ' is "%20".
void AppendEscape(std::string& out, std::uint8_t byte);

/// True when a "%" in `text` is not followed by two hex digits. Checking
/// only: the text stays as written.
[[nodiscard]] bool HasMalformedEscape(std::string_view text);

/// `text` with every escape decoded ("+" stays "+"); fails on a malformed
/// escape rather than guessing what it meant.
[[nodiscard]] Result<std::string> DecodeStrict(std::string_view text);

}  // namespace qv::percent
