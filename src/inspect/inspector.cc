/*
 * Records each request sent to the local server, adds the answer when the exchange ends, and tells
 * the following pages at both points. Tunnel events come in through Sending and Ended, while
 * Replay plans and sends its own request, and both use the same Record and Finish steps. The
 * event's id joins the two steps: Sending returns it as the ticket that Ended hands back. An event
 * may leave the store in between, so Finish can come up empty.
 */
#include "inspect/inspector.h"

#include <boost/json/serialize.hpp>
#include <chrono>

#include "inspect/internal/event_json.h"
#include "inspect/internal/replayer.h"
#include "inspect/internal/routes.h"
#include "local/request.h"

namespace qv::inspect {
namespace net = boost::asio;
namespace json = boost::json;

namespace {

// Whole seconds: the cast drops the fraction, so 1700000000.9 gives 1700000000.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The port is bound first, so a failure returns before an inspector exists. Serving starts last:
// the routes need the inspector, which a shared_ptr must already own for shared_from_this in
// Replay to work.
Result<std::shared_ptr<Inspector>> Inspector::Start(
    net::any_io_executor executor, const InspectorSettings& settings,
    std::shared_ptr<local::LocalHttp> local, ReplayReport on_replay) {
  auto server = HttpServer::Listen(executor, settings.ip, settings.first_port,
                                   settings.last_port);
  if (!server) return std::unexpected(server.error());
  auto inspector = std::make_shared<Inspector>(
      *server, settings, std::move(local), std::move(on_replay));
  (*server)->Serve(std::make_shared<Routes>(inspector));
  return inspector;
}

Inspector::Inspector(std::shared_ptr<HttpServer> server,
                     const InspectorSettings& settings,
                     std::shared_ptr<local::LocalHttp> local,
                     ReplayReport on_replay)
    : server_(std::move(server)),
      local_server_(settings.local_server),
      local_tls_unchecked_(settings.local_tls_unchecked),
      local_ca_(settings.local_ca),
      secrets_(settings.secrets),
      access_token_(settings.access_token),
      local_(std::move(local)),
      on_replay_(std::move(on_replay)) {}

void Inspector::Stop() {
  server_->Close();
  stream_.CloseAll();
}

void Inspector::Clear() {
  store_.Clear();
  stream_.Publish("{}", "cleared");
}

std::uint64_t Inspector::Sending(
    std::string_view event_type, std::string_view provider,
    const std::optional<SignatureVerdict>& signature,
    local::LocalRequest& request) {
  // The empty replay_of marks a tunnel event; a replay of event 7 is recorded with 7 here.
  return Record(event_type, provider, std::nullopt, signature, request)->id;
}

void Inspector::Ended(std::uint64_t ticket, const local::Delivery& delivery) {
  Finish(ticket, delivery);
}

// Keeps a copy of the request (the body up to the store's budget) and asks
// for the answer's fields.
std::shared_ptr<SeenEvent> Inspector::Record(
    std::string_view event_type, std::string_view provider,
    std::optional<std::uint64_t> replay_of,
    std::optional<SignatureVerdict> signature, local::LocalRequest& request) {
  // Set on the caller's own request, not on the copy, so Record has to run before the request is
  // sent.
  request.keep_answer_fields = true;
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.target;
  seen.fields = request.headers;
  seen.accept_gzip = request.accept_gzip;
  seen.added_fields = local::AddedFieldNames(request);
  std::shared_ptr<SeenEvent> event =
      store_.Add(event_type, provider, replay_of, std::move(signature),
                 std::move(seen), request.body);
  Tell(*event);
  return event;
}

// Returns null when the store no longer has the event, and then no page is told.
const SeenEvent* Inspector::Finish(std::uint64_t id,
                                   const local::Delivery& delivery) {
  const SeenEvent* event = store_.Answer(id, delivery);
  if (event) Tell(*event);
  return event;
}

// Tells the pages following the stream; without one nothing is written out.
void Inspector::Tell(const SeenEvent& event) {
  if (stream_.pages() != 0)
    stream_.Publish(json::serialize(SummaryJson(event)));
}

net::awaitable<Result<ReplayDone>> Inspector::Replay(
    std::shared_ptr<const SeenEvent> original, ReplayOverrides overrides) {
  // The request may outlive everything but this share.
  const auto self = shared_from_this();
  // A plan that fails returns before Record, so it leaves no event and no report.
  Result<ReplayPlan> plan = PlanReplay(original->request, std::move(overrides),
                                       local_server_, secrets_, UnixNow());
  if (!plan) co_return std::unexpected(plan.error());
  // Held until the end: the replay reports what happened even when it was
  // dropped from the list meanwhile.
  const std::shared_ptr<SeenEvent> kept =
      Record(original->event_type, original->provider, original->id,
             std::move(plan->signature), plan->request);
  // The plan has its own copy of the request, so the original need not be kept alive during the
  // exchange.
  original.reset();
  // Read now because the request is moved away in the next statement.
  const auto started = plan->request.started;
  local::Delivery delivery = local::DeliveryOf(
      co_await local_->Exchange(std::move(plan->request)), started);
  const bool stored = Finish(kept->id, delivery) != nullptr;
  // The store had no event to fill in, so the answer goes straight onto the held one for the
  // report and the caller.
  if (!stored) kept->answer = std::move(delivery);
  if (on_replay_) on_replay_(*kept);
  co_return ReplayDone{
      .event = kept, .stored = stored, .resigning = std::move(plan->resigning)};
}

}  // namespace qv::inspect
