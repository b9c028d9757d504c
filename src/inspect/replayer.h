#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "inspect/event_store.h"
#include "inspect/replay_request.h"
#include "inspect/resign.h"
#include "local/request.h"

namespace qv::inspect {

/// What a replay sends, and how it was signed.
struct ReplayPlan {
  local::LocalRequest request;
  /// Set when a secret applied (the replay's own, else the default one).
  std::optional<Resigning> resigning;
};

/// The request that sends `stored` (as it went to the local server at
/// `port`) again: what `overrides` does not change goes byte for byte as
/// before, and the answer is decoded as the first one was. It is signed
/// last, over exactly the body that goes, at `now` (Unix seconds), with the
/// replay's secret or else `default_secret`, unless the overrides say not
/// to. Fails, with a message for the caller, on a method, path or field that
/// cannot be sent. No I/O: the caller sends the plan.
[[nodiscard]] Result<ReplayPlan> PlanReplay(const SeenRequest& stored,
                                            ReplayOverrides overrides, int port,
                                            std::string_view default_secret,
                                            std::int64_t now);

}  // namespace qv::inspect
