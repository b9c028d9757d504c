#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <optional>
#include <string_view>

namespace qv::inspect {

/// Why a request to the inspector is refused before it is read further:
/// the status and the text of the error answer.
struct Refusal {
  int status = 0;
  std::string_view reason;
};

/// Checks where a request comes from: its Host must name the inspector
/// itself (127.0.0.1, localhost or [::1] with `port`), so that a page of
/// another site that had its name resolved to loopback (DNS rebinding)
/// cannot read the events; and a request that changes something (any method
/// but GET and HEAD) with an Origin must come from that address too, so that
/// another page cannot replay or clear them. Requests without an Origin
/// (curl, scripts) pass.
std::optional<Refusal> CheckSource(std::string_view method,
                                   std::string_view host,
                                   std::string_view origin, int port);

}  // namespace qv::inspect
