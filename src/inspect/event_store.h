#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/signature_verdict.h"
#include "local/delivery.h"
#include "local/header_list.h"

namespace qv::inspect {

/// A request as it went to the local server.
struct SeenRequest {
  std::string method;
  std::string path;  // the request target
  local::HeaderList fields;
  std::string body;
  bool body_cut = false;  // larger than the store keeps
  bool accept_gzip = false;
  /// The fields the client added to the event's own (Host, Content-Length,
  /// and User-Agent and Accept-Encoding when the event had none), by name.
  std::vector<std::string> added_fields;
};

/// One event as the inspector keeps it.
struct SeenEvent {
  std::uint64_t id = 0;
  std::chrono::system_clock::time_point time;
  std::string event_type;
  std::string provider;
  std::optional<std::uint64_t> replay_of;
  /// What the check of its signature found on arrival; none when no secret
  /// applies.
  std::optional<SignatureVerdict> signature;
  SeenRequest request;
  std::optional<local::Delivery> answer;  // none while the exchange runs
};

/// The last events, newest first, in memory only: at most `max_events`, and
/// at most `max_body_bytes` of bodies (request and answer) together; the
/// oldest go first. A request body larger than the whole budget is kept cut
/// to it. Ids count from 1 and are never reused, not even after Clear.
/// Events are shared: one that a caller still holds (a replay in flight)
/// outlives its place in the list.
class EventStore {
 public:
  static constexpr std::size_t kMaxEvents = 200;
  static constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

  explicit EventStore(std::size_t max_events = kMaxEvents,
                      std::size_t max_body_bytes = kMaxBodyBytes);

  /// Keeps a new event; its request body is copied up to the budget.
  std::shared_ptr<SeenEvent> Add(std::string_view event_type,
                                 std::string_view provider,
                                 std::optional<std::uint64_t> replay_of,
                                 std::optional<SignatureVerdict> signature,
                                 SeenRequest request_without_body,
                                 std::string_view body);
  /// Records the end of event `id`'s exchange; null when the event is gone.
  const SeenEvent* Answer(std::uint64_t id, local::Delivery answer);
  const SeenEvent* Find(std::uint64_t id) const;
  /// The event `id` shared, so that it outlives a clearing; null when gone.
  std::shared_ptr<const SeenEvent> Share(std::uint64_t id) const;
  void Clear();

  /// Newest first.
  const std::deque<std::shared_ptr<SeenEvent>>& events() const {
    return events_;
  }
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  void Evict();

  const std::size_t max_events_;
  const std::size_t max_body_bytes_;
  std::deque<std::shared_ptr<SeenEvent>> events_;  // newest at the front
  std::size_t body_bytes_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace qv::inspect
