/*
 * Copies environment variables into strings, turning getenv's null into an empty one.
 */
#include "common/env.h"

#include <cstdlib>

namespace qv {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace qv
