#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::signature {

/// Header fields as name and value, in order. The same type as the local
/// engine's HeaderList, spelled here so that this module needs nothing of
/// it: an event's fields pass in without a copy.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

}  // namespace qv::signature
