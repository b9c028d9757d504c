#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "local/header_list.h"
#include "local/http.h"

namespace qv::local {

/// How one event's exchange with the local server ended, as its sender sees
/// it. Made once, by DeliveryOf or NotSent; the relay's answer, the event
/// line and the inspector all show this one value.
struct Delivery {
  int status_code = 502;
  /// The body answered: the server's (at most kLocalBodyLimit bytes), or,
  /// for a 502 made here, {"error":failure}.
  std::string body;
  HeaderList fields;    // the server's, when the request asked to keep them
  std::string failure;  // why the answer is a 502 made here; empty if not
  std::chrono::milliseconds latency{0};
  /// What the event line says beside the status (why the client refused to
  /// send it), or empty.
  std::string note;

  bool answered_by_server() const { return failure.empty(); }
};

/// The end of an exchange that began at `started`: the server's answer, or
/// a 502 that says why there is none.
[[nodiscard]] Delivery DeliveryOf(Result<LocalAnswer> answer,
                                  std::chrono::steady_clock::time_point started);

/// A 502 for a request that was never sent, because `error` stopped it.
[[nodiscard]] Delivery NotSent(const Error& error,
                               std::chrono::steady_clock::time_point started);

}  // namespace qv::local
