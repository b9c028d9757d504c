#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/exchange_watcher.h"
#include "local/header_list.h"

namespace qv::cli {

/// A request as it went to the local server, kept for the JSON event line.
struct SentRequest {
  std::string method;
  std::string target;
  local::HeaderList fields;
  std::string body;
  std::vector<std::string> added_fields;
};

/// Keeps a copy of each request in flight, for an output that shows the
/// request beside the answer (the JSON lines), and asks for the answers'
/// fields. The inspector, when there is one, sees every exchange through it
/// and gives the tickets, which are its event ids; without it the tickets
/// count from 1. Runs on the event loop's thread.
class ExchangeRecorder : public local::ExchangeWatcher {
 public:
  explicit ExchangeRecorder(
      std::shared_ptr<local::ExchangeWatcher> inspector = nullptr)
      : inspector_(std::move(inspector)) {}

  std::uint64_t Sending(std::string_view event_type, std::string_view provider,
                        const std::optional<SignatureVerdict>& signature,
                        local::LocalRequest& request) override;
  void Ended(std::uint64_t ticket, const local::Delivery& delivery) override;

  /// The request sent under `ticket`, no longer kept; none when no request
  /// was sent under it.
  std::optional<SentRequest> Take(std::uint64_t ticket);
  /// The id of an event that was never sent: the next of the count, or none
  /// when the inspector gives the ids (it never saw the event).
  std::optional<std::uint64_t> IdForUnsent();

  std::size_t in_flight() const { return in_flight_.size(); }

 private:
  const std::shared_ptr<local::ExchangeWatcher> inspector_;
  std::unordered_map<std::uint64_t, SentRequest> in_flight_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qv::cli
