#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace relay {

/// `bytes` random bytes from the system CSPRNG, as lowercase hex (URL-safe).
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace relay
