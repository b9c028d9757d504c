#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Base64 as RFC 4648 writes it: the standard alphabet, padded with "=".
namespace qv::base64 {

/// `bytes` encoded, e.g. "user:pass" is "dXNlcjpwYXNz".
[[nodiscard]] std::string Encode(std::string_view bytes);

/// The bytes that `text` encodes, or nothing when it is not Base64: a
/// character outside the alphabet, padding anywhere but at the end of a
/// group of four, or a length no encoding has. Unpadded text is accepted
/// too ("Zm8" as "Zm8="). Nothing is decoded before all of `text` is
/// checked, and the result never grows, so that a caller holding a key can
/// clear the only copy.
[[nodiscard]] std::optional<std::string> Decode(std::string_view text);

}  // namespace qv::base64
