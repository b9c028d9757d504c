#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "local/header_list.h"

namespace qv::inspect {

/// What a replay changes of the stored request, and how it is signed.
struct ReplayOverrides {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<local::HeaderList> fields;  // replaces them all
  std::optional<std::string> body;
  std::string secret;  // for this replay only: never stored nor shown
  bool resign = true;
};

/// Reads a replay's JSON body: empty, or an object with any of "method",
/// "path", "body" and "secret" (strings), "headers" (an object of strings)
/// and "resign" (true or false). Fails with a message for the caller on
/// anything else.
Result<ReplayOverrides> ParseReplayBody(std::string_view body);

}  // namespace qv::inspect
