#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/signature_verdict.h"
#include "inspect/event_store.h"
#include "inspect/replay_request.h"
#include "local/request.h"
#include "signature/resign.h"
#include "signature/secrets.h"

namespace qv::inspect {

/// What a replay sends, and how it was signed.
struct ReplayPlan {
  local::LocalRequest request;
  /// Set when a secret applied (the replay's own, else the default one).
  std::optional<signature::Resigning> resigning;
  /// The check of the request as it goes, with the same secrets, as an
  /// arriving event's; none when no secret applies.
  std::optional<SignatureVerdict> signature;
};

/// The request that sends `stored` (as it went to `server`) again: what `overrides` does not change goes byte for byte as
/// before, and the answer is decoded as the first one was. It is signed
/// last, over exactly the body that goes, at `now` (Unix seconds), with the
/// replay's own secret for every scheme, or else `default_secrets`, unless
/// the overrides say not to; then checked as an arriving event is. Fails, with
/// a message for the caller, on a method, path or field that cannot be sent. No
/// I/O: the caller sends the plan.
[[nodiscard]] Result<ReplayPlan> PlanReplay(
    const SeenRequest& stored, ReplayOverrides overrides,
    const local::LocalServer& server,
    const signature::Secrets& default_secrets, std::int64_t now);

}  // namespace qv::inspect
