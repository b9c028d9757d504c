#pragma once

#include <cstdint>
#include <optional>

#include "cli/exchange_recorder.h"
#include "display/output.h"
#include "inspect/event_store.h"
#include "local/delivery.h"
#include "tunnel/records.h"

namespace qv::cli {

/// Shows a relayed event once answered, with what the check of its
/// signature found (none: no secret applies). `id` is the event's, if it has one;
/// `sent` the request as it went to the local server, when the output asked
/// for it and the event was sent at all.
void ShowRelayed(const display::Output& output, const tunnel::Message& msg,
                 const local::Delivery& delivery,
                 const std::optional<SignatureVerdict>& signature,
                 std::optional<std::uint64_t> id, const SentRequest* sent);

/// Shows a replay of the inspector once answered (`replay.answer` is set).
void ShowReplay(const display::Output& output,
                const inspect::SeenEvent& replay);

}  // namespace qv::cli
