#pragma once

// What the fuzz targets assert: a broken rule aborts, which libFuzzer
// reports as a crash with the input that caused it.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/ascii.h"

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace qv::fuzz {

inline bool HasAnyOf(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

/// CR, LF or NUL: what could break an HTTP message's framing.
inline bool HasFramingByte(std::string_view text) {
  return HasAnyOf(text, std::string_view("\r\n\0", 3));
}

/// An HTTP token (RFC 9110 §5.6.2), written apart from the code under test.
inline bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

using ascii::EqualsIgnoringCase;

}  // namespace qv::fuzz
