/*
 * Copies each outgoing request under a ticket until Take hands the copy out, and passes the
 * exchange on to an inspector when there is one. Ended leaves the copy in place, so a ticket that
 * is never taken stays in the map.
 */
#include "cli/exchange_recorder.h"

#include "local/request.h"

namespace qv::cli {

std::uint64_t ExchangeRecorder::Sending(
    std::string_view event_type, std::string_view provider,
    const std::optional<SignatureVerdict>& signature,
    local::LocalRequest& request) {
  request.keep_answer_fields = true;
  const std::uint64_t ticket =
      inspector_ ? inspector_->Sending(event_type, provider, signature, request)
                 : next_id_++;
  // Copied only after the inspector's call, which gets the request by reference and could change
  // it. A ticket given twice replaces the earlier copy.
  in_flight_.insert_or_assign(
      ticket, SentRequest{.method = request.method,
                          .target = request.target,
                          .fields = request.headers,
                          .body = request.body,
                          .added_fields = local::AddedFieldNames(request)});
  return ticket;
}

void ExchangeRecorder::Ended(std::uint64_t ticket,
                             const local::Delivery& delivery) {
  if (inspector_) inspector_->Ended(ticket, delivery);
}

std::optional<SentRequest> ExchangeRecorder::Take(std::uint64_t ticket) {
  const auto found = in_flight_.find(ticket);
  if (found == in_flight_.end()) return std::nullopt;
  SentRequest sent = std::move(found->second);
  in_flight_.erase(found);
  return sent;
}

std::optional<std::uint64_t> ExchangeRecorder::IdForUnsent() {
  if (inspector_) return std::nullopt;
  return next_id_++;
}

}  // namespace qv::cli
