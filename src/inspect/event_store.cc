/*
 * Keeps recent events in a deque, newest at the front, within a limit on their number and on their
 * body bytes. Add stores an event when its request is known, and Answer later attaches the
 * delivery by id; both adjust the byte count and then evict. Lookups compute the position from the
 * id instead of searching.
 */
#include "inspect/event_store.h"

#include <utility>

namespace qv::inspect {
namespace {

// Ids are consecutive from the newest at the front (events leave only from
// the back, or all at once), so an id gives its index.
const std::shared_ptr<SeenEvent>* At(
    const std::deque<std::shared_ptr<SeenEvent>>& events, std::uint64_t id) {
  // A larger id would wrap the unsigned subtraction below. With ids 9, 8 and 7 held, id 7 gives
  // index 2, while id 6 gives 3, past the end, so null.
  if (events.empty() || id > events.front()->id) return nullptr;
  const std::uint64_t index = events.front()->id - id;
  return index < events.size() ? &events[index] : nullptr;
}

std::size_t BodyBytes(const SeenEvent& event) {
  return event.request.body.size() +
         (event.answer ? event.answer->body.size() : 0);
}

}  // namespace

EventStore::EventStore(std::size_t max_events, std::size_t max_body_bytes)
    : max_events_(max_events), max_body_bytes_(max_body_bytes) {}

std::shared_ptr<SeenEvent> EventStore::Add(
    std::string_view event_type, std::string_view provider,
    std::optional<std::uint64_t> replay_of,
    std::optional<SignatureVerdict> signature, SeenRequest request_without_body,
    std::string_view body) {
  auto shared = std::make_shared<SeenEvent>();
  SeenEvent& event = *shared;
  // Clear leaves this counter alone, so an old id cannot find a newer event.
  event.id = next_id_++;
  event.time = std::chrono::system_clock::now();
  event.event_type = event_type;
  event.provider = provider;
  event.replay_of = replay_of;
  event.signature = std::move(signature);
  event.request = std::move(request_without_body);
  event.request.body_cut = body.size() > max_body_bytes_;
  event.request.body = body.substr(0, max_body_bytes_);
  body_bytes_ += event.request.body.size();
  events_.push_front(shared);
  Evict();
  return shared;
}

const SeenEvent* EventStore::Answer(std::uint64_t id, local::Delivery answer) {
  const std::shared_ptr<SeenEvent>* slot = At(events_, id);
  if (slot == nullptr) return nullptr;
  SeenEvent* event = slot->get();
  // Counted out before the change and in again after it, so that an earlier answer being replaced
  // is not counted twice.
  body_bytes_ -= BodyBytes(*event);
  event->answer = std::move(answer);
  body_bytes_ += BodyBytes(*event);
  Evict();
  // Looked up afresh because Evict may just have removed this very event, leaving the raw pointer
  // dangling.
  return Find(id);
}

const SeenEvent* EventStore::Find(std::uint64_t id) const {
  const std::shared_ptr<SeenEvent>* slot = At(events_, id);
  return slot ? slot->get() : nullptr;
}

std::shared_ptr<const SeenEvent> EventStore::Share(std::uint64_t id) const {
  const std::shared_ptr<SeenEvent>* slot = At(events_, id);
  return slot ? *slot : nullptr;
}

void EventStore::Clear() {
  events_.clear();
  body_bytes_ = 0;
}

// Drops the oldest events past either limit; the newest always stays.
void EventStore::Evict() {
  // A single event stays even when its request and answer together exceed the byte budget.
  while (events_.size() > 1 &&
         (events_.size() > max_events_ || body_bytes_ > max_body_bytes_)) {
    body_bytes_ -= BodyBytes(*events_.back());
    events_.pop_back();
  }
}

}  // namespace qv::inspect
