/*
 * Turns the JSON body of a replay call into overrides, stopping at the first member of the wrong
 * type with a message that names it. A member that is absent leaves its override unset, which
 * differs from one that is present but empty. Member names match exactly, so "Method" is ignored
 * like any unknown name.
 */
#include "inspect/replay_request.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qv::inspect {
namespace json = boost::json;
namespace {

Error Bad(std::string_view what) {
  return Error::Failure("bad replay request", std::string(what));
}

Result<std::string> StringMember(const json::value& value,
                                 std::string_view name) {
  if (!value.is_string())
    return std::unexpected(Bad(fmt::format("\"{}\" must be a string", name)));
  return std::string(value.get_string());
}

}  // namespace

Result<ReplayOverrides> ParseReplayBody(std::string_view body) {
  ReplayOverrides out;
  // A blank body is no error: it gives the defaults, a replay with nothing changed and resign on.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  json::error_code ec;
  // With an error code passed in, malformed JSON is reported through it instead of being thrown.
  const json::value parsed = json::parse(body, ec);
  if (ec) return std::unexpected(Bad("the body is not JSON: " + ec.message()));
  if (!parsed.is_object())
    return std::unexpected(Bad("the body must be a JSON object"));
  for (const auto& [key, value] : parsed.get_object()) {
    if (key == "method" || key == "path" || key == "body" || key == "secret") {
      // A null or a number is refused too: {"path": 5} fails with "path" must be a string.
      Result<std::string> text = StringMember(value, key);
      if (!text) return std::unexpected(text.error());
      if (key == "method") out.method = std::move(*text);
      if (key == "path") out.path = std::move(*text);
      if (key == "body") out.body = std::move(*text);
      if (key == "secret") out.secret = std::move(*text);
    } else if (key == "headers") {
      if (!value.is_object())
        return std::unexpected(Bad("\"headers\" must be an object"));
      local::HeaderList fields;
      for (const auto& [name, field] : value.get_object()) {
        if (!field.is_string()) {
          return std::unexpected(Bad(fmt::format(
              "header \"{}\" must be a string", std::string_view(name))));
        }
        fields.emplace_back(name, field.get_string());
      }
      // An empty object still sets the override, to a list with no fields, whereas leaving
      // "headers" out keeps the stored ones.
      out.fields = std::move(fields);
    } else if (key == "resign") {
      if (!value.is_bool())
        return std::unexpected(Bad("\"resign\" must be true or false"));
      out.resign = value.get_bool();
    }
    // Other members (the rest of an event's detail pasted back) are ignored.
  }
  return out;
}

}  // namespace qv::inspect
