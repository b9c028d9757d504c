#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "common/signature_verdict.h"
#include "inspect/event_store.h"

namespace qv::inspect {

/// An event as the list shows it: "id", "time", "event_type", "provider",
/// "method", "path", "status" and "latency_ms" (null until answered),
/// "replay_of", "signature" (see SignatureJson) and "error" (null or a
/// value). Every text from the network
/// is valid UTF-8 here: other bytes become U+FFFD.
boost::json::object SummaryJson(const SeenEvent& event);

/// The summary, the "request" (method, path, header fields as an object,
/// body, body_cut, added_fields: the names of the fields the client added)
/// and the "answer" (null until answered; status, header
/// fields, body, error).
boost::json::object DetailJson(const SeenEvent& event);

/// What the signature check found: null when no secret applied, else
/// {"scheme": "github" or null when unsigned, "verdict": "valid", "invalid",
/// "stale" or "unsigned", "reason": text or null}.
boost::json::value SignatureJson(
    const std::optional<SignatureVerdict>& signature);

/// "2026-12-16T01:23:45.678Z".
}  // namespace qv::inspect
