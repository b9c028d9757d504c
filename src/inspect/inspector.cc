#include "inspect/inspector.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "common/ascii.h"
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
  const auto first = media.find_first_not_of(" \t");
  const auto last = media.find_last_not_of(" \t");
  return first != std::string_view::npos &&
         ascii::EqualsIgnoringCase(media.substr(first, last - first + 1),
                                   "application/json");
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
      local_(std::move(local)),
      on_replay_(std::move(on_replay)) {}

void Inspector::Stop() {
  server_->Close();
  stream_.CloseAll();
}

std::uint64_t Inspector::Sending(std::string_view event_type,
                                 std::string_view provider,
                                 local::LocalRequest& request) {
  return Record(event_type, provider, std::nullopt, request);
}

void Inspector::Ended(std::uint64_t ticket, const local::ExchangeEnd& end) {
  Finish(ticket, end);
}

// Keeps a copy of the request (the body up to the store's budget) and asks
// for the answer's fields.
std::uint64_t Inspector::Record(std::string_view event_type,
                                std::string_view provider,
                                std::optional<std::uint64_t> replay_of,
                                local::LocalRequest& request) {
  request.keep_answer_fields = true;
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.target;
  seen.fields = request.headers;
  seen.accept_gzip = request.accept_gzip;
  const SeenEvent& event = store_.Add(event_type, provider, replay_of,
                                      std::move(seen), request.body);
  Tell(event);
  return event.id;
}

const SeenEvent* Inspector::Finish(std::uint64_t id,
                                   const local::ExchangeEnd& end) {
  SeenAnswer answer;
  answer.status_code = end.status_code;
  if (end.fields) answer.fields = *end.fields;
  answer.body = end.body;
  answer.failure = end.failure;
  const SeenEvent* event =
      store_.Answer(id, std::move(answer), end.latency.count());
  if (event) Tell(*event);
  return event;
}

// Tells the pages following the stream; without one nothing is written out.
void Inspector::Tell(const SeenEvent& event) {
  if (stream_.pages() != 0) stream_.Publish(SummaryLine(event));
}

net::awaitable<std::optional<HttpResponse>> Inspector::Handle(
    HttpRequest& request, beast::tcp_stream& stream) {
  // The request may outlive everything but this share.
  const auto self = shared_from_this();
  const std::string_view method = request.method_string();
  if (const auto refusal = CheckSource(method, request[http::field::host],
                                       request[http::field::origin], port())) {
    co_return ErrorAnswer(static_cast<http::status>(refusal->status),
                          refusal->reason);
  }
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  const bool get = request.method() == http::verb::get;

  if (path == "/api/stream") {
    if (!get) co_return NotAllowed("GET");
    stream_.Join(stream.release_socket());
    co_return std::nullopt;
  }
  if (path == "/api/events") {
    if (get) {
      json::array events;
      for (const SeenEvent& event : store_.events())
        events.push_back(SummaryJson(event));
      co_return JsonAnswer(http::status::ok,
                           json::object{{"events", std::move(events)}});
    }
    if (request.method() == http::verb::delete_) {
      store_.Clear();
      stream_.Publish("{}", "cleared");
      co_return Answer(http::status::no_content, "application/json", "");
    }
    co_return NotAllowed("GET, DELETE");
  }
  constexpr std::string_view kEvents = "/api/events/";
  constexpr std::string_view kReplay = "/replay";
  if (path.starts_with(kEvents)) {
    std::string_view rest = path.substr(kEvents.size());
    const bool replay = rest.ends_with(kReplay);
    if (replay) rest.remove_suffix(kReplay.size());
    const std::optional<std::uint64_t> id = ParseId(rest);
    if (!id) co_return ErrorAnswer(http::status::not_found, "no such event");
    if (replay) {
      if (request.method() != http::verb::post) co_return NotAllowed("POST");
      co_return co_await Replay(*id, request);
    }
    if (!get) co_return NotAllowed("GET");
    const SeenEvent* event = store_.Find(*id);
    if (!event) co_return ErrorAnswer(http::status::not_found, "no such event");
    co_return JsonAnswer(http::status::ok, DetailJson(*event));
  }
  if (path == "/api/info") {
    if (!get) co_return NotAllowed("GET");
    co_return JsonAnswer(http::status::ok,
                         json::object{{"local_port", local_port_}});
  }
  for (const PageAsset& asset : PageAssets()) {
    if (path != asset.path) continue;
    if (!get) co_return NotAllowed("GET");
    co_return Answer(http::status::ok, asset.content_type,
                     std::string(asset.body));
  }
  co_return ErrorAnswer(http::status::not_found, "not found");
}

// Sends a stored request again, with the caller's changes, through the same
// local client as the tunnel's events; answers once it has ended. The relay
// is not involved.
net::awaitable<HttpResponse> Inspector::Replay(std::uint64_t id,
                                               const HttpRequest& request) {
  if (!SaysJson(request[http::field::content_type])) {
    co_return ErrorAnswer(http::status::unsupported_media_type,
                          "a replay's body must be application/json");
  }
  Result<ReplayOverrides> overrides = ParseReplayBody(request.body());
  if (!overrides) {
    co_return ErrorAnswer(http::status::bad_request,
                          overrides.error().message());
  }
  const SeenEvent* stored = store_.Find(id);
  if (!stored) co_return ErrorAnswer(http::status::not_found, "no such event");
  const SeenRequest& seen = stored->request;
  if (seen.body_cut && !overrides->body) {
    co_return ErrorAnswer(http::status::conflict,
                          "the stored body was cut short: give the body to "
                          "send");
  }
  const std::string event_type = stored->event_type;
  const std::string provider = stored->provider;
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
  const std::uint64_t new_id = Record(event_type, provider, id, *built);
  const auto started = built->started;
  Result<local::LocalAnswer> answer =
      co_await local_->Exchange(std::move(*built));
  local::ExchangeEnd end;
  std::string failure;
  if (answer) {
    end.status_code = answer->status_code;
    end.body = answer->body;
    end.fields = &answer->fields;
    end.latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        answer->headers_at - started);
  } else {
    failure = answer.error().message();
    end.status_code = 502;
    end.failure = failure;
    end.latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
  }
  const SeenEvent* event = Finish(new_id, end);
  if (!event) {
    co_return ErrorAnswer(http::status::gone,
                          "the replay was dropped from the list before it "
                          "ended");
  }
  if (on_replay_) on_replay_(*event);
  json::object out = DetailJson(*event);
  out["resigned"] = resigned && !resigned->scheme.empty()
                        ? json::value(resigned->scheme)
                        : json::value(nullptr);
  out["resign_note"] = resigned && !resigned->reason.empty()
                           ? json::value(resigned->reason)
                           : json::value(nullptr);
  co_return JsonAnswer(http::status::ok, out);
}

}  // namespace qv::inspect
