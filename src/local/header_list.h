#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::local {

/// Header fields as name and value, in order: an event's as received, a
/// request's as they go on the wire. One type for both, so that fields pass
/// from one to the other without a conversion.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace qv::local
