/*
 * Supplies the colour codes that formatters place around their text, or empty ones.
 */
#include "display/palette.h"

#include <cstdlib>

namespace qv::display {

Palette Palette::Ansi() {
  return {
      .reset = "\x1b[0m",
      .bold = "\x1b[1m",
      .red = "\x1b[31m",
      .green = "\x1b[32m",
      .yellow = "\x1b[33m",
      .cyan = "\x1b[36m",
      .gray = "\x1b[90m",
      .white = "\x1b[97m",
  };
}

// Value-initialised, so every view is empty.
Palette Palette::Plain() { return {}; }

// The environment is read at each call.
Palette Palette::FromEnvironment() {
  const char* no_color = std::getenv("NO_COLOR");
  return (no_color != nullptr && *no_color != '\0') ? Plain() : Ansi();
}

}  // namespace qv::display
