/*
 * Takes a request through two stages that both find its route from the path. Admit judges the
 * header alone and may reserve one of the limited replay slots; Handle then produces the answer,
 * or gives the connection away to the event stream. Handle repeats neither the source and token
 * checks nor the limits, so it must run only after Admit let the request through. Events come from
 * the store of the shared Inspector, and replays go out through it.
 */
#include "inspect/internal/routes.h"

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <charconv>

#include "common/ascii.h"
#include "inspect/access_token.h"
#include "inspect/internal/answers.h"
#include "inspect/internal/event_json.h"
#include "inspect/internal/page_assets.h"
#include "inspect/internal/request_guard.h"
#include "signature/resign.h"

namespace qv::inspect {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

// The number in "/api/events/12", or nothing.
std::optional<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), id);
  // "12x" stops before the end, "" and "-5" hold no number, and a value above 64 bits sets ec, so
  // all are rejected. Zero is refused too, which leaves 0 free as the id of a route without an
  // event.
  if (ec != std::errc() || end != text.data() + text.size() || id == 0)
    return std::nullopt;
  return id;
}

bool SaysJson(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text. "application/json;
  // charset=utf-8" is cut to "application/json" and matches.
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  return ascii::EqualsIgnoringCase(ascii::Trim(media), "application/json");
}

// What a request asks for, from its path alone.
struct Route {
  enum class Kind { kStream, kEvents, kEvent, kReplay, kInfo, kPage, kNone };
  Kind kind = Kind::kNone;
  std::uint64_t id = 0;  // kEvent, kReplay
  bool is_api = false;   // needs the access token
};

// The method plays no part here: Handle checks it for each kind, so a known path with the wrong
// method gets "not allowed" rather than "not found".
Route RouteOf(std::string_view target) {
  using Kind = Route::Kind;
  const std::string_view path = target.substr(0, target.find('?'));
  Route route;
  // Set before the kind is known, so an unknown path under /api/ also needs the token and does not
  // reveal to a stranger whether it exists.
  route.is_api = path.starts_with("/api/");
  constexpr std::string_view kEvents = "/api/events/";
  constexpr std::string_view kReplay = "/replay";
  if (path == "/api/stream") {
    route.kind = Kind::kStream;
  } else if (path == "/api/events") {
    route.kind = Kind::kEvents;
  } else if (path == "/api/info") {
    route.kind = Kind::kInfo;
  } else if (path.starts_with(kEvents)) {
    std::string_view rest = path.substr(kEvents.size());
    // For "/api/events/12/replay" the rest is "12/replay"; cutting the suffix leaves "12", a
    // replay of event 12. "/api/events/replay" leaves "replay", which has no slash before it and
    // is no number, so the kind stays kNone.
    const bool replay = rest.ends_with(kReplay);
    if (replay) rest.remove_suffix(kReplay.size());
    if (const std::optional<std::uint64_t> id = ParseId(rest)) {
      route.kind = replay ? Kind::kReplay : Kind::kEvent;
      route.id = *id;
    }
  } else {
    for (const PageAsset& asset : PageAssets()) {
      if (path == asset.path) route.kind = Kind::kPage;
    }
  }
  return route;
}

// A slot of a counted resource, given back when the last copy goes.
std::shared_ptr<void> TakeSlot(const std::shared_ptr<std::size_t>& count) {
  ++*count;
  // A shared_ptr runs its deleter even for a null pointer, which is what gives the slot back. The
  // deleter holds its own share of the counter, so the counter outlives whoever made it. The count
  // is a plain integer, so copies must not be dropped while another thread uses it.
  return std::shared_ptr<void>(nullptr, [count](void*) { --*count; });
}

// What the page needs to know: where its events went, and which
// signature fields a replay signs again (the one table, not a copy).
json::object InfoJson(const Inspector& inspector) {
  json::array fields;
  for (const auto& [field, scheme] : signature::SignatureFields())
    fields.push_back(json::object{{"field", field}, {"scheme", scheme}});
  // What a curl command needs to reach an https server as the client does.
  json::array curl_options;
  if (inspector.local_server().https) {
    // Turning checking off wins over a CA file, so curl never gets both options. A plain http
    // server gets an empty list.
    if (inspector.local_tls_unchecked()) {
      curl_options.emplace_back("--insecure");
    } else if (!inspector.local_ca().empty()) {
      curl_options.emplace_back("--cacert");
      curl_options.emplace_back(inspector.local_ca());
    }
  }
  return json::object{{"local_port", inspector.local_server().port},
                      {"local_url", local::OriginUrl(inspector.local_server())},
                      {"curl_options", std::move(curl_options)},
                      {"signature_fields", std::move(fields)}};
}

}  // namespace

Routes::Routes(std::shared_ptr<Inspector> inspector)
    : inspector_(std::move(inspector)) {}

// Everything that can be said of a request from its header alone: where
// it comes from, its token, and whether there is room for it.
Admission Routes::Admit(const HttpRequest& request) {
  const auto refuse = [](http::status status, std::string_view text) {
    return Admission{.refusal = ErrorAnswer(status, text)};
  };
  // Two Host fields could name two servers: which one is meant is unclear.
  const auto hosts = request.equal_range(http::field::host);
  // Only a second field is refused here. A missing Host reads as empty text, which CheckSource
  // then refuses because it lacks the port.
  if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second)
    return refuse(http::status::bad_request, "more than one Host field");
  if (const auto refusal =
          CheckSource(request.method_string(), request[http::field::host],
                      request[http::field::origin], inspector_->port())) {
    return refuse(static_cast<http::status>(refusal->status), refusal->reason);
  }
  const Route route = RouteOf(request.target());
  if (route.is_api &&
      !TokensMatch(inspector_->access_token(),
                   PresentedToken(request[http::field::authorization],
                                  request.target()))) {
    return refuse(http::status::unauthorized,
                  "this API needs the access token that the client printed");
  }
  const bool post = request.method() == http::verb::post;
  // Only a GET would join the stream, so other methods pass even when it is full and get their
  // "not allowed" from Handle.
  if (route.kind == Route::Kind::kStream &&
      request.method() == http::verb::get &&
      inspector_->stream().pages() >= kMaxFollowers) {
    return refuse(http::status::service_unavailable,
                  "too many pages follow the stream");
  }
  // A replay path with a method other than POST also leaves here, without taking a slot; Handle
  // refuses the method.
  if (route.kind != Route::Kind::kReplay || !post) return {};
  if (!SaysJson(request[http::field::content_type])) {
    return refuse(http::status::unsupported_media_type,
                  "a replay's body must be application/json");
  }
  if (*replays_in_flight_ >= kMaxReplays) {
    return refuse(http::status::too_many_requests,
                  "too many replays in flight");
  }
  // The slot is taken last, once nothing can refuse the request any more, and stays taken for as
  // long as a copy of hold lives.
  return {.reads_body = true, .hold = TakeSlot(replays_in_flight_)};
}

net::awaitable<std::optional<HttpResponse>> Routes::Handle(
    HttpRequest& request, beast::tcp_stream& stream) {
  using Kind = Route::Kind;
  // The request may outlive everything but this share.
  const std::shared_ptr<Inspector> inspector = inspector_;
  const Route route = RouteOf(request.target());
  const http::verb method = request.method();
  const bool get = method == http::verb::get;
  switch (route.kind) {
    case Kind::kStream:
      if (!get) co_return NotAllowed("GET");
      // The socket leaves the caller's stream for good, and the empty result says that there is no
      // response left to write.
      inspector->stream().Join(stream.release_socket());
      co_return std::nullopt;
    case Kind::kEvents:
      if (get) {
        json::array events;
        for (const auto& event : inspector->store().events())
          events.push_back(SummaryJson(*event));
        co_return JsonAnswer(http::status::ok,
                             json::object{{"events", std::move(events)}});
      }
      if (method == http::verb::delete_) {
        inspector->Clear();
        co_return Answer(http::status::no_content, "application/json", "");
      }
      co_return NotAllowed("GET, DELETE");
    case Kind::kReplay:
      if (method != http::verb::post) co_return NotAllowed("POST");
      co_return co_await Replay(route.id, request);
    case Kind::kEvent: {
      if (!get) co_return NotAllowed("GET");
      // The plain pointer is enough because nothing suspends between finding the event and
      // building its JSON. Replay does suspend and takes a share instead.
      const SeenEvent* event = inspector->store().Find(route.id);
      if (!event)
        co_return ErrorAnswer(http::status::not_found, "no such event");
      co_return JsonAnswer(http::status::ok, DetailJson(*event));
    }
    case Kind::kInfo:
      if (!get) co_return NotAllowed("GET");
      co_return JsonAnswer(http::status::ok, InfoJson(*inspector));
    case Kind::kPage: {
      if (!get) co_return NotAllowed("GET");
      const std::string_view path =
          request.target().substr(0, request.target().find('?'));
      for (const PageAsset& asset : PageAssets()) {
        if (path == asset.path) {
          co_return Answer(http::status::ok, asset.content_type,
                           std::string(asset.body));
        }
      }
      break;
    }
    case Kind::kNone:
      break;
  }
  // An id that did not parse, as in "/api/events/abc", ends up here as kNone and gets the same
  // message as an id that the store does not hold.
  const bool events_path =
      std::string_view(request.target()).starts_with("/api/events/");
  co_return ErrorAnswer(http::status::not_found,
                        events_path ? "no such event" : "not found");
}

// Sends a stored request again with the caller's changes; answers once
// it has ended, with the new event.
net::awaitable<HttpResponse> Routes::Replay(std::uint64_t id,
                                            const HttpRequest& request) {
  // The body is parsed before the event is looked up, so a malformed body gets 400 even when the
  // id is unknown.
  Result<ReplayOverrides> overrides = ParseReplayBody(request.body());
  if (!overrides) {
    co_return ErrorAnswer(http::status::bad_request,
                          overrides.error().message());
  }
  // The share keeps the event alive while the replay is awaited, even if a DELETE clears the store
  // in the meantime.
  std::shared_ptr<const SeenEvent> original = inspector_->store().Share(id);
  if (!original)
    co_return ErrorAnswer(http::status::not_found, "no such event");
  // Sending the stored part would not repeat the original request, so overrides that change only
  // other things get 409. With a body of their own they go ahead.
  if (original->request.body_cut && !overrides->body) {
    co_return ErrorAnswer(http::status::conflict,
                          "the stored body was cut short: give the body to "
                          "send");
  }
  Result<ReplayDone> done =
      co_await inspector_->Replay(std::move(original), std::move(*overrides));
  if (!done) {
    co_return ErrorAnswer(http::status::bad_request, done.error().message());
  }
  json::object out = DetailJson(*done->event);
  out["stored"] = done->stored;
  const std::optional<signature::Resigning>& resigned = done->resigning;
  // The scheme and the note are judged separately, so one answer can carry both when some
  // signatures were renewed and another was left alone. No re-signing at all, or an empty string,
  // becomes null.
  out["resigned"] = resigned && !resigned->scheme.empty()
                        ? json::value(resigned->scheme)
                        : json::value(nullptr);
  out["resign_note"] = resigned && !resigned->reason.empty()
                           ? json::value(resigned->reason)
                           : json::value(nullptr);
  co_return JsonAnswer(http::status::ok, out);
}

}  // namespace qv::inspect
