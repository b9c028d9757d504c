#pragma once

#include <string>
#include <string_view>

namespace qv::testing_support {

/// `text` as one gzip member, compressed as hard as zlib can: what a local
/// server would send with "Content-Encoding: gzip".
std::string Gzip(std::string_view text);

}  // namespace qv::testing_support
