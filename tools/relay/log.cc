/*
 * Cuts tunnel tokens for display; a shorter one is kept whole.
 */
#include "relay/log.h"

namespace qv::relay {

std::string ShortToken(std::string_view token) {
  return std::string(token.substr(0, 8)) + "\u2026";
}

}  // namespace qv::relay
