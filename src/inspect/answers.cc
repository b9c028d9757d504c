/*
 * Builds the inspector's HTTP answers. Answer sets the headers that they share; JsonAnswer
 * serializes a value into it, ErrorAnswer wraps a text as JSON for that, and NotAllowed adds one
 * header to an error.
 */
#include "inspect/internal/answers.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>

namespace qv::inspect {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// The page runs only its own script and style, and reaches only this
// address; nothing it shows can load or run anything.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace

HttpResponse Answer(http::status status, std::string_view content_type,
                    std::string body) {
  // 11 is Beast's notation for HTTP/1.1.
  HttpResponse answer(status, 11);
  answer.set(http::field::content_type, content_type);
  answer.set(http::field::cache_control, "no-store");
  answer.set("X-Content-Type-Options", "nosniff");
  answer.set("Referrer-Policy", "no-referrer");
  answer.set("Content-Security-Policy", kContentSecurityPolicy);
  answer.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the body's assignment; a body changed
  // later needs another call.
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
  // HTTP requires a 405 answer to list the permitted methods. Adding a header after
  // prepare_payload is fine, as the body's length stays the same.
  answer.set(http::field::allow, allowed);
  return answer;
}

}  // namespace qv::inspect
