#pragma once

#include <string_view>

namespace qv::display {

/// The ANSI SGR codes the display writes. Every field is empty in the plain
/// palette, so a formatter writes the same text with or without colour.
struct Palette {
  std::string_view reset;
  std::string_view bold;
  std::string_view red;
  std::string_view green;
  std::string_view yellow;
  std::string_view cyan;
  std::string_view gray;
  std::string_view white;

  static Palette Ansi();
  static Palette Plain();
  /// Ansi, unless NO_COLOR is set to a non-empty value.
  static Palette FromEnvironment();
};

}  // namespace qv::display
