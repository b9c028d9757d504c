#pragma once

#include <string>
#include <string_view>

/// Base64 as RFC 4648 writes it: the standard alphabet, padded with "=".
namespace qv::base64 {

/// `bytes` encoded, e.g. "user:pass" is "dXNlcjpwYXNz".
[[nodiscard]] std::string Encode(std::string_view bytes);

}  // namespace qv::base64
