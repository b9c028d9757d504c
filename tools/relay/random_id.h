#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace qv::relay {

/// `bytes` random bytes from the system CSPRNG, as lowercase hex (URL-safe).
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace qv::relay
