#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "local/header_list.h"
#include "local/request.h"

namespace qv::local {

/// How one exchange for an event ended, as the event's sender sees it.
struct ExchangeEnd {
  int status_code = 0;
  std::string_view body;  // the body answered: the server's, or the failure's
  const HeaderList* fields = nullptr;  // the server's fields, if it answered
  std::string_view failure;            // why the answer is a 502 made here
  std::chrono::milliseconds latency{0};
};

/// Sees every exchange with the local server that an event makes: the
/// request just before it goes out, then how the exchange ended. The
/// inspector is one; the tunnel reports to it without knowing it.
class ExchangeWatcher {
 public:
  virtual ~ExchangeWatcher() = default;
  /// `request` is about to be sent for an event of `event_type` from
  /// `provider`; the watcher may ask for the answer's fields through it.
  /// Returns the ticket that Ended names.
  virtual std::uint64_t Sending(std::string_view event_type,
                                std::string_view provider,
                                LocalRequest& request) = 0;
  virtual void Ended(std::uint64_t ticket, const ExchangeEnd& end) = 0;
};

}  // namespace qv::local
