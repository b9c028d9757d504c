#pragma once

#include <string>
#include <string_view>

/// Letter case of ASCII text, as protocols define it: only A-Z and a-z
/// change, whatever the locale; every other byte stays as it is.
namespace qv::ascii {

[[nodiscard]] constexpr char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with its ASCII letters lower-cased.
[[nodiscard]] std::string ToLower(std::string_view text);

/// Equal apart from the case of ASCII letters (field names, JSON keys, host
/// names).
[[nodiscard]] bool EqualsIgnoringCase(std::string_view a, std::string_view b);

/// Spaces and tabs around a header field's value (RFC 9110, 5.5).
inline constexpr std::string_view kFieldSpace = " \t";
/// Any ASCII white space, as around a line of a text file.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

/// `text` without the characters of `space` at either end.
[[nodiscard]] std::string_view Trim(std::string_view text,
                                    std::string_view space = kFieldSpace);

}  // namespace qv::ascii
