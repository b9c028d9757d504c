#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/signature_verdict.h"
#include "local/delivery.h"
#include "local/request.h"

namespace qv::local {

/// Sees every exchange with the local server that an event makes: the
/// request just before it goes out, then how the exchange ended. The
/// inspector is one; the tunnel reports to it without knowing it.
class ExchangeWatcher {
 public:
  virtual ~ExchangeWatcher() = default;
  /// `request` is about to be sent for an event of `event_type` from
  /// `provider`, whose signature check on arrival found `signature` (none:
  /// no secret applies); the watcher may ask for the answer's fields
  /// through `request`. Returns the ticket that Ended names.
  virtual std::uint64_t Sending(
      std::string_view event_type, std::string_view provider,
      const std::optional<SignatureVerdict>& signature,
      LocalRequest& request) = 0;
  virtual void Ended(std::uint64_t ticket, const Delivery& delivery) = 0;
};

}  // namespace qv::local
