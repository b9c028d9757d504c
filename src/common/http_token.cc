/*
 * Tests text against the HTTP token alphabet character by character.
 */
#include "common/http_token.h"

#include <algorithm>

namespace qv {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsHttpToken(std::string_view text) {
  // all_of holds for an empty range, so emptiness is ruled out first.
  return !text.empty() && std::ranges::all_of(text, IsTokenChar);
}

}  // namespace qv
