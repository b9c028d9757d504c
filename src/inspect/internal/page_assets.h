#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <span>
#include <string_view>

namespace qv::inspect {

/// One file of the inspector's page, built into the program.
struct PageAsset {
  std::string_view path;  // as requested: "/", "/inspector.js", ...
  std::string_view content_type;
  std::string_view body;
};

/// The page's files: HTML, CSS and JavaScript, nothing from elsewhere.
std::span<const PageAsset> PageAssets();

}  // namespace qv::inspect
