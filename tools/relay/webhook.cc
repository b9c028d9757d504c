/*
 * Translates between HTTP webhooks and the JSON text messages exchanged with a tunnel client.
 * Inbound, a request target is split into a token and a forwarded path, and the request becomes
 * one serialized event that also names its provider. Outbound, the client's JSON text is parsed
 * into a reply, which is then checked and framed as an HTTP response. The functions keep no state
 * between calls: the request id written into the event and read back from the answer is what links
 * the two directions.
 */
#include "relay/webhook.h"

#include <array>
#include <boost/json.hpp>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "relay/text.h"

namespace qv::relay {
namespace http = boost::beast::http;
namespace json = boost::json;
namespace {

// Fields that describe our hop (or that the body member replaces, as the
// body may be re-encoded) rather than the webhook; the client sets its own.
constexpr std::array<std::string_view, 9> kDroppedFields = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "TE",
    "Trailer",    "Upgrade",    "Expect",           "Content-Length"};

bool IsDropped(std::string_view name) {
  for (const auto dropped : kDroppedFields) {
    if (ascii::EqualsIgnoringCase(name, dropped)) return true;
  }
  return false;
}

// Returns the first field of that name, matched without regard to case. A field that is present
// but empty still yields a value, so callers can tell it from an absent one.
std::optional<std::string> FieldValue(const http::fields& fields,
                                      std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

// Anything unusable (invalid JSON, a non-object, a missing or non-string member) gives "", so an
// odd body never stops an event from being built.
std::string JsonTypeMember(std::string_view body) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return "";
  const auto* type = parsed.as_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return "";
  return std::string(type->as_string());
}

}  // namespace

std::optional<TunnelTarget> ParseTunnelTarget(std::string_view target) {
  const Target split = SplitTarget(target);
  std::string_view path = split.path;
  if (!path.starts_with("/t/")) return std::nullopt;
  path.remove_prefix(3);
  const auto slash = path.find('/');
  // With "abc/hook" left, slash is 3: the token is "abc" and the path "/hook". With just "abc",
  // slash is npos, substr() takes everything and the path becomes "/". A target of "/t//x" has an
  // empty token and is refused.
  const std::string_view token = path.substr(0, slash);
  if (token.empty()) return std::nullopt;
  TunnelTarget out{std::string(token), slash == std::string_view::npos
                                           ? "/"
                                           : std::string(path.substr(slash))};
  if (split.has_query) {
    out.path += '?';
    out.path += split.query;
  }
  return out;
}

Provider DetectProvider(const http::fields& fields, std::string_view body) {
  struct Rule {
    std::string_view field;
    std::string_view provider;
    bool event_in_body;  // Stripe names the event only in the body
  };
  // The first field present decides.
  static constexpr Rule kRules[] = {
      {"X-GitHub-Event", "github", false},
      {"X-Gitlab-Event", "gitlab", false},
      {"X-Event-Key", "bitbucket", false},
      {"X-Shopify-Topic", "shopify", false},
      {"Stripe-Signature", "stripe", true},
      {"X-Event-Type", "", false},
  };
  // Table order is the priority: a request with both X-GitHub-Event and X-Event-Type is reported
  // as "github". The last rule yields an event type while leaving the provider empty.
  for (const auto& rule : kRules) {
    if (auto value = FieldValue(fields, rule.field)) {
      return {std::string(rule.provider),
              rule.event_in_body ? JsonTypeMember(body)
                                 : utf8::ToValidByMaximalSubpart(*value)};
    }
  }
  return {};
}

std::string BuildEventMessage(std::string_view request_id,
                              const Request& request, std::string_view path) {
  // One value per name, in arrival order; repeated fields joined by ", ".
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    if (IsDropped(name)) continue;
    auto it = headers.begin();
    // A linear search keeps arrival order and the first spelling of a name: "X-Tag: a" followed by
    // "x-tag: b" ends up as "X-Tag" with "a, b".
    while (it != headers.end() && !ascii::EqualsIgnoringCase(it->first, name))
      ++it;
    if (it == headers.end()) {
      headers.emplace_back(std::string(name), std::string(field.value()));
    } else {
      it->second += ", ";
      it->second += field.value();
    }
  }
  json::object header_object;
  for (auto& [name, value] : headers) {
    // Header and body bytes can be anything, whereas JSON text has to be UTF-8, so text taken from
    // the request is converted before it is stored.
    header_object[utf8::ToValidByMaximalSubpart(name)] =
        utf8::ToValidByMaximalSubpart(value);
  }
  const Provider provider = DetectProvider(request.base(), request.body());
  json::object message;
  message["request_id"] = request_id;
  message["method"] = utf8::ToValidByMaximalSubpart(request.method_string());
  message["path"] = utf8::ToValidByMaximalSubpart(path);
  message["headers"] = std::move(header_object);
  message["body"] = utf8::ToValidByMaximalSubpart(request.body());
  message["provider"] = provider.provider;
  message["event_type"] = provider.event_type;
  return json::serialize(message);
}

std::optional<ClientReply> ParseClientReply(std::string_view text) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const json::object& object = parsed.as_object();
  // A non-empty string here marks some other kind of message. An empty or non-string "type" does
  // not disqualify an answer.
  if (const auto* type = object.if_contains("type");
      type != nullptr && type->is_string() && !type->as_string().empty()) {
    return std::nullopt;
  }
  const auto* id = object.if_contains("request_id");
  const auto* status = object.if_contains("status_code");
  if (id == nullptr || !id->is_string() || status == nullptr)
    return std::nullopt;
  ClientReply out{std::string(id->as_string()), {}};
  // The id is known by now, so a bad status yields a 502 reply for that request rather than
  // nullopt. The conversion must be exact: 200.0 passes, while 200.5 and the string "200" set ec.
  const auto code = status->to_number<std::int64_t>(ec);
  if (ec || code < 100 || code > 599) {
    out.reply = {502,
                 ErrorBody("the client answered with an invalid status code")};
    return out;
  }
  out.reply.status = static_cast<int>(code);
  if (const auto* body = object.if_contains("body"); body != nullptr) {
    // A string is passed on as its plain contents, any other value as its JSON text, so {"a":1}
    // can be given unquoted. Null or a missing member leaves the body empty.
    if (body->is_string()) {
      out.reply.body = std::string(body->as_string());
    } else if (!body->is_null()) {
      out.reply.body = json::serialize(*body);
    }
  }
  return out;
}

Response BuildSenderResponse(Reply reply, unsigned version, bool keep_alive) {
  // ParseClientReply() lets 1xx through, so it is caught here; 101 produces a 502 whose message
  // still says 101, as the text is built before the assignment. Both range checks come before the
  // cast below, where a negative status would turn into a huge unsigned number.
  if (reply.status >= 100 && reply.status < 200) {
    reply = {502,
             ErrorBody("the tunnel client answered with the interim status " +
                       std::to_string(reply.status))};
  } else if (reply.status < 100 || reply.status > 599) {
    reply = {
        502,
        ErrorBody("the tunnel client answered with an invalid status code")};
  }
  Response response;
  response.result(static_cast<unsigned>(reply.status));
  response.version(version);
  response.keep_alive(keep_alive);
  // These end at the header: no body, and no Content-Length either (HTTP
  // forbids one on a 204). Beast's prepare_payload() throws on a body here.
  if (reply.status == 204 || reply.status == 304) return response;
  // The type is worked out from the body, so this has to come before the body is moved away.
  // prepare_payload() in turn needs the body in place to set its length.
  response.set(http::field::content_type, ContentTypeFor(reply.body));
  response.body() = std::move(reply.body);
  response.prepare_payload();
  return response;
}

// The parsed value is discarded; only success counts. A bare 12 is therefore JSON, while an empty
// body is plain text.
std::string_view ContentTypeFor(std::string_view body) {
  boost::system::error_code ec;
  json::parse(body, ec);
  return ec ? "text/plain; charset=utf-8" : "application/json";
}

// Going through the serializer escapes quotes and control characters in the message.
std::string ErrorBody(std::string_view message) {
  return json::serialize(json::object{{"error", message}});
}

}  // namespace qv::relay
