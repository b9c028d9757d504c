/*
 * Turns a finished exchange into one display event, for events relayed through the tunnel and for
 * the inspector's replays. Both paths build a request view and an answer view from the caller's
 * records, then make a single call to output.Event. The request and signature pointers in that
 * call refer to locals or to the caller's arguments, so Event must be done with them when it
 * returns.
 */
#include "cli/shown_event.h"

namespace qv::cli {
namespace {

display::AnswerView AnswerOf(const local::Delivery& delivery) {
  return {.status = delivery.status_code,
          .fields = delivery.fields,
          .body = delivery.body,
          .failure = delivery.failure};
}

}  // namespace

void ShowRelayed(const display::Output& output, const tunnel::Message& msg,
                 const local::Delivery& delivery,
                 const std::optional<SignatureVerdict>& signature,
                 std::optional<std::uint64_t> id, const SentRequest* sent) {
  // Declared outside the if because Event gets a pointer to it below. Without `sent` it stays
  // empty, and the event goes out with a null request.
  std::optional<display::RequestView> request;
  if (sent) {
    request = display::RequestView{.method = sent->method,
                                   .path = sent->target,
                                   .fields = sent->fields,
                                   .body = sent->body,
                                   .added_fields = sent->added_fields};
  }
  // Method and path come from the relay's message, not from `sent`, so the line has them even for
  // an event that never reached the local server.
  output.Event({.id = id,
                .request_id = msg.request_id,
                .event_type = msg.event_type,
                .provider = msg.provider,
                .method = msg.method,
                .path = msg.path,
                .latency = delivery.latency,
                .note = delivery.note,
                .signature = signature ? &*signature : nullptr,
                .request = request ? &*request : nullptr,
                .answer = AnswerOf(delivery)});
}

// A replay's line says no note: its failure, if any, is its error.
void ShowReplay(const display::Output& output,
                const inspect::SeenEvent& replay) {
  const inspect::SeenRequest& sent = replay.request;
  const display::RequestView request{.method = sent.method,
                                     .path = sent.path,
                                     .fields = sent.fields,
                                     .body = sent.body,
                                     .body_cut = sent.body_cut,
                                     .added_fields = sent.added_fields};
  // `replay_of` ties the line to the event it repeats; no relay message is involved, so
  // `request_id` keeps its default.
  output.Event({.id = replay.id,
                .replay_of = replay.replay_of,
                .event_type = replay.event_type,
                .provider = replay.provider,
                .method = sent.method,
                .path = sent.path,
                .latency = replay.answer->latency,
                .signature = replay.signature ? &*replay.signature : nullptr,
                .request = &request,
                .answer = AnswerOf(*replay.answer)});
}

}  // namespace qv::cli
