/*
 * Draws random bytes from OpenSSL and writes them as hex, two characters per byte: 16 bytes give
 * 32 characters.
 */
#include "relay/random_id.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include "common/hex.h"

namespace qv::relay {

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Any result but 1 means the buffer holds no usable random bytes.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(Error::Failure("drawing random bytes", reason));
  }
  return hex::Encode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
      hex::Case::kLower);
}

}  // namespace qv::relay
