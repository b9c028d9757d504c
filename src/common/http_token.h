#pragma once

#include <string_view>

namespace qv {

/// A "tchar" of RFC 9110 §5.6.2: a letter, a digit or one of
/// !#$%&'*+-.^_`|~ (field names and methods are made of these).
[[nodiscard]] bool IsTokenChar(char c);

/// A token: one or more token characters, nothing else.
[[nodiscard]] bool IsHttpToken(std::string_view text);

}  // namespace qv
