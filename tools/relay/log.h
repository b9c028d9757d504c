#pragma once

#include <string>
#include <string_view>

#include "common/log_line.h"

namespace qv::relay {

/// A tunnel token as the log shows it: its first 8 characters and "…".
/// The token is the tunnel's only credential; a log is read by more people
/// than the tunnel's owner.
std::string ShortToken(std::string_view token);

}  // namespace qv::relay
