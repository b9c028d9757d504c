#pragma once

#include <string>
#include <string_view>

/// JSON text written by hand where a document is small and its shape fixed
/// (the relay's answers, error objects): compact, and safe to embed in a
/// page.
namespace qv {

/// Appends `text` as a JSON string: <, >, & and U+2028/U+2029 escaped, each
/// byte that is not part of valid UTF-8 written as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

/// The compact JSON object {"error":description}.
[[nodiscard]] std::string ErrorObject(std::string_view description);

}  // namespace qv
