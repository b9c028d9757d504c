#include "inspect/inspector.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "common/ascii.h"
#include "inspect/access_token.h"
#include "inspect/event_json.h"
#include "inspect/page_assets.h"
#include "inspect/request_guard.h"
#include "inspect/resign.h"
#include "local/request.h"

namespace qv::inspect {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

// The page runs only its own script and style, and reaches only this
// address; nothing it shows can load or run anything.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

HttpResponse Answer(http::status status, std::string_view content_type,
                    std::string body) {
  HttpResponse answer(status, 11);
  answer.set(http::field::content_type, content_type);
  answer.set(http::field::cache_control, "no-store");
  answer.set("X-Content-Type-Options", "nosniff");
  answer.set("Referrer-Policy", "no-referrer");
  answer.set("Content-Security-Policy", kContentSecurityPolicy);
  answer.body() = std::move(body);
  answer.prepare_payload();
  return answer;
}

HttpResponse JsonAnswer(http::status status, const json::value& value) {
  return Answer(status, "application/json", json::serialize(value));
}

HttpResponse ErrorAnswer(http::status status, std::string_view text) {
  return JsonAnswer(status, json::object{{"error", text}});
}

HttpResponse NotAllowed(std::string_view allowed) {
  HttpResponse answer =
      ErrorAnswer(http::status::method_not_allowed, "method not allowed");
  answer.set(http::field::allow, allowed);
  return answer;
}

// The number in "/api/events/12", or nothing.
std::optional<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0)
    return std::nullopt;
  return id;
}

bool SaysJson(std::string_view content_type) {
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  return ascii::EqualsIgnoringCase(ascii::Trim(media), "application/json");
}

// Puts the fields the request rules kept in the order they were given: a
// replay of a stored request goes out byte for byte as the first one did
// (the rules may have moved a field they set to the end).
void KeepOrderOf(const local::HeaderList& given, local::HeaderList& fields) {
  const auto rank = [&given](const std::string& name) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (ascii::EqualsIgnoringCase(given[i].first, name)) return i;
    }
    return given.size();
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&rank](const auto& a, const auto& b) {
                     return rank(a.first) < rank(b.first);
                   });
}

std::string SummaryLine(const SeenEvent& event) {
  return json::serialize(SummaryJson(event));
}

// The fields of `request` that the client added to the event's own: those a
// replay adds again, and which a command that re-sends the event leaves out.
std::vector<std::string> AddedFields(const local::LocalRequest& request) {
  std::vector<std::string> added;
  for (const auto& [name, value] : request.headers) {
    if (name == "Host" || name == "Content-Length" ||
        (name == "User-Agent" && value == local::kUserAgent) ||
        (name == "Accept-Encoding" && request.accept_gzip)) {
      added.push_back(name);
    }
  }
  return added;
}

// What a request asks for, from its path alone.
struct Route {
  enum class Kind { kStream, kEvents, kEvent, kReplay, kInfo, kPage, kNone };
  Kind kind = Kind::kNone;
  std::uint64_t id = 0;  // kEvent, kReplay
  bool is_api = false;   // needs the access token
};

Route RouteOf(std::string_view target) {
  using Kind = Route::Kind;
  const std::string_view path = target.substr(0, target.find('?'));
  Route route;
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
  return std::shared_ptr<void>(nullptr,
                               [count](void*) { --*count; });
}

}  // namespace

Result<std::shared_ptr<Inspector>> Inspector::Start(
    net::any_io_executor executor, const InspectorSettings& settings,
    std::shared_ptr<local::LocalHttp> local, ReplayReport on_replay) {
  auto server = HttpServer::Listen(executor, settings.ip, settings.first_port,
                                   settings.last_port);
  if (!server) return std::unexpected(server.error());
  auto inspector = std::make_shared<Inspector>(
      *server, settings, std::move(local), std::move(on_replay));
  (*server)->Serve(inspector);
  return inspector;
}

Inspector::Inspector(std::shared_ptr<HttpServer> server,
                     const InspectorSettings& settings,
                     std::shared_ptr<local::LocalHttp> local,
                     ReplayReport on_replay)
    : server_(std::move(server)),
      local_port_(settings.local_port),
      webhook_secret_(settings.webhook_secret),
      access_token_(settings.access_token),
      local_(std::move(local)),
      on_replay_(std::move(on_replay)) {}

void Inspector::Stop() {
  server_->Close();
  stream_.CloseAll();
}

std::uint64_t Inspector::Sending(std::string_view event_type,
                                 std::string_view provider,
                                 local::LocalRequest& request) {
  return Record(event_type, provider, std::nullopt, request)->id;
}

void Inspector::Ended(std::uint64_t ticket, const local::Delivery& delivery) {
  Finish(ticket, delivery);
}

// Keeps a copy of the request (the body up to the store's budget) and asks
// for the answer's fields.
std::shared_ptr<SeenEvent> Inspector::Record(
    std::string_view event_type, std::string_view provider,
    std::optional<std::uint64_t> replay_of, local::LocalRequest& request) {
  request.keep_answer_fields = true;
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.target;
  seen.fields = request.headers;
  seen.accept_gzip = request.accept_gzip;
  seen.added_fields = AddedFields(request);
  std::shared_ptr<SeenEvent> event = store_.Add(
      event_type, provider, replay_of, std::move(seen), request.body);
  Tell(*event);
  return event;
}

const SeenEvent* Inspector::Finish(std::uint64_t id,
                                   const local::Delivery& delivery) {
  const SeenEvent* event = store_.Answer(id, delivery);
  if (event) Tell(*event);
  return event;
}

// Tells the pages following the stream; without one nothing is written out.
void Inspector::Tell(const SeenEvent& event) {
  if (stream_.pages() != 0) stream_.Publish(SummaryLine(event));
}

// Everything that can be said of a request from its header alone: where
// it comes from, its token, and whether there is room for it.
Admission Inspector::Admit(const HttpRequest& request) {
  const auto refuse = [](http::status status, std::string_view text) {
    return Admission{.refusal = ErrorAnswer(status, text)};
  };
  // Two Host fields could name two servers: which one is meant is unclear.
  const auto hosts = request.equal_range(http::field::host);
  if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second)
    return refuse(http::status::bad_request, "more than one Host field");
  if (const auto refusal =
          CheckSource(request.method_string(), request[http::field::host],
                      request[http::field::origin], port())) {
    return refuse(static_cast<http::status>(refusal->status),
                  refusal->reason);
  }
  const Route route = RouteOf(request.target());
  if (route.is_api &&
      !TokensMatch(access_token_,
                   PresentedToken(request[http::field::authorization],
                                  request.target()))) {
    return refuse(http::status::unauthorized,
                  "this API needs the access token that the client printed");
  }
  const bool post = request.method() == http::verb::post;
  if (route.kind == Route::Kind::kStream &&
      request.method() == http::verb::get &&
      stream_.pages() >= kMaxFollowers) {
    return refuse(http::status::service_unavailable,
                  "too many pages follow the stream");
  }
  if (route.kind != Route::Kind::kReplay || !post) return {};
  if (!SaysJson(request[http::field::content_type])) {
    return refuse(http::status::unsupported_media_type,
                  "a replay's body must be application/json");
  }
  if (*replays_in_flight_ >= kMaxReplays) {
    return refuse(http::status::too_many_requests,
                  "too many replays in flight");
  }
  return {.reads_body = true, .hold = TakeSlot(replays_in_flight_)};
}

net::awaitable<std::optional<HttpResponse>> Inspector::Handle(
    HttpRequest& request, beast::tcp_stream& stream) {
  using Kind = Route::Kind;
  // The request may outlive everything but this share.
  const auto self = shared_from_this();
  const Route route = RouteOf(request.target());
  const http::verb method = request.method();
  const bool get = method == http::verb::get;
  switch (route.kind) {
    case Kind::kStream:
      if (!get) co_return NotAllowed("GET");
      stream_.Join(stream.release_socket());
      co_return std::nullopt;
    case Kind::kEvents:
      if (get) {
        json::array events;
        for (const auto& event : store_.events())
          events.push_back(SummaryJson(*event));
        co_return JsonAnswer(http::status::ok,
                             json::object{{"events", std::move(events)}});
      }
      if (method == http::verb::delete_) {
        store_.Clear();
        stream_.Publish("{}", "cleared");
        co_return Answer(http::status::no_content, "application/json", "");
      }
      co_return NotAllowed("GET, DELETE");
    case Kind::kReplay:
      if (method != http::verb::post) co_return NotAllowed("POST");
      co_return co_await Replay(route.id, request);
    case Kind::kEvent: {
      if (!get) co_return NotAllowed("GET");
      const SeenEvent* event = store_.Find(route.id);
      if (!event)
        co_return ErrorAnswer(http::status::not_found, "no such event");
      co_return JsonAnswer(http::status::ok, DetailJson(*event));
    }
    case Kind::kInfo:
      if (!get) co_return NotAllowed("GET");
      co_return JsonAnswer(http::status::ok,
                           json::object{{"local_port", local_port_}});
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
  const bool events_path =
      std::string_view(request.target()).starts_with("/api/events/");
  co_return ErrorAnswer(http::status::not_found,
                        events_path ? "no such event" : "not found");
}

// Sends a stored request again, with the caller's changes, through the same
// local client as the tunnel's events; answers once it has ended. The relay
// is not involved.
net::awaitable<HttpResponse> Inspector::Replay(std::uint64_t id,
                                               const HttpRequest& request) {
  Result<ReplayOverrides> overrides = ParseReplayBody(request.body());
  if (!overrides) {
    co_return ErrorAnswer(http::status::bad_request,
                          overrides.error().message());
  }
  const SeenEvent* original = store_.Find(id);
  if (!original)
    co_return ErrorAnswer(http::status::not_found, "no such event");
  const SeenRequest& seen = original->request;
  if (seen.body_cut && !overrides->body) {
    co_return ErrorAnswer(http::status::conflict,
                          "the stored body was cut short: give the body to "
                          "send");
  }
  const std::string event_type = original->event_type;
  const std::string provider = original->provider;
  const local::HeaderList& given =
      overrides->fields ? *overrides->fields : seen.fields;
  Result<local::LocalRequest> built = local::BuildLocalRequest(
      overrides->method.value_or(seen.method),
      overrides->path.value_or(seen.path), given,
      overrides->body ? std::move(*overrides->body) : seen.body, local_port_);
  if (!built) {
    co_return ErrorAnswer(http::status::bad_request, built.error().message());
  }
  KeepOrderOf(given, built->headers);
  // Signed last, over exactly the body that goes out.
  std::optional<Resigning> resigned;
  const std::string_view secret =
      overrides->secret.empty() ? webhook_secret_ : overrides->secret;
  if (overrides->resign && !secret.empty()) {
    resigned = Resign(built->headers, built->body, secret,
                      std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  }
  // The stored fields hold the Accept-Encoding the client added; its answer
  // is decoded as the first one was.
  built->accept_gzip = seen.accept_gzip &&
                       local::FieldValue(*built, "Accept-Encoding") == "gzip";
  // Held until the end: the replay reports what happened even when it was
  // dropped from the list meanwhile.
  const std::shared_ptr<SeenEvent> kept =
      Record(event_type, provider, id, *built);
  const auto started = built->started;
  local::Delivery delivery =
      local::DeliveryOf(co_await local_->Exchange(std::move(*built)), started);
  const SeenEvent* event = Finish(kept->id, delivery);
  const bool stored = event != nullptr;
  if (!stored) {
    kept->answer = std::move(delivery);
    event = kept.get();
  }
  if (on_replay_) on_replay_(*event);
  json::object out = DetailJson(*event);
  out["stored"] = stored;
  out["resigned"] = resigned && !resigned->scheme.empty()
                        ? json::value(resigned->scheme)
                        : json::value(nullptr);
  out["resign_note"] = resigned && !resigned->reason.empty()
                           ? json::value(resigned->reason)
                           : json::value(nullptr);
  co_return JsonAnswer(http::status::ok, out);
}

}  // namespace qv::inspect
