/*
 * Converts stored events into the JSON shown by the inspector. SummaryJson builds the fields for
 * the list, and DetailJson starts from that same summary and adds the request and the answer, so
 * the two views agree. Text that may hold arbitrary bytes goes through one helper that makes it
 * valid UTF-8, and absent values are written as null rather than left out.
 */
#include "inspect/internal/event_json.h"

#include "common/utc_time.h"
#include "common/utf8.h"

namespace qv::inspect {
namespace json = boost::json;
namespace {

// JSON strings must be valid UTF-8, but header values and bodies may be any bytes. The repair
// loses information: a binary body shown here cannot be turned back into the original.
json::string Text(std::string_view bytes) {
  return json::string(utf8::ToValid(bytes));
}

// Header fields as an object; a name given more than once shows its values
// joined, as a list field's would be.
json::object FieldsJson(const local::HeaderList& fields) {
  json::object out;
  for (const auto& [name, value] : fields) {
    const json::string key = Text(name);
    if (json::value* seen = out.if_contains(key)) {
      // as_string cannot fail, since this function stores nothing but strings. Two fields "Accept:
      // a" and "Accept: b" end as "a, b", in the order received.
      json::string& joined = seen->as_string();
      joined.append(", ");
      joined.append(Text(value));
    } else {
      out.emplace(key, Text(value));
    }
  }
  return out;
}

json::array AddedFields(const SeenRequest& request) {
  json::array out;
  for (const std::string& name : request.added_fields) out.emplace_back(name);
  return out;
}

json::value OrNull(const std::optional<std::uint64_t>& id) {
  return id ? json::value(*id) : json::value(nullptr);
}

json::value TextOrNull(std::string_view text) {
  return text.empty() ? json::value(nullptr) : json::value(Text(text));
}

}  // namespace

json::value SignatureJson(const std::optional<SignatureVerdict>& signature) {
  // Null stands for no verdict at all; an object whose "reason" is null stands for a verdict given
  // without a reason.
  if (!signature) return nullptr;
  return json::object{{"scheme", TextOrNull(signature->scheme)},
                      {"verdict", VerdictName(signature->verdict)},
                      {"reason", TextOrNull(signature->reason)}};
}

json::object SummaryJson(const SeenEvent& event) {
  json::object out;
  out["id"] = event.id;
  out["time"] = Iso8601(event.time);
  out["event_type"] = Text(event.event_type);
  out["provider"] = Text(event.provider);
  out["method"] = Text(event.request.method);
  out["path"] = Text(event.request.path);
  // The keys are present before the answer too, so a reader tests for null and not for a missing
  // key.
  if (event.answer) {
    out["status"] = event.answer->status_code;
    out["latency_ms"] = event.answer->latency.count();
  } else {
    out["status"] = nullptr;
    out["latency_ms"] = nullptr;
  }
  out["replay_of"] = OrNull(event.replay_of);
  out["signature"] = SignatureJson(event.signature);
  // A null error does not by itself mean success: it is also null while the exchange still runs.
  if (event.answer && !event.answer->failure.empty()) {
    out["error"] = Text(event.answer->failure);
  } else {
    out["error"] = nullptr;
  }
  return out;
}

json::object DetailJson(const SeenEvent& event) {
  json::object out = SummaryJson(event);
  const SeenRequest& request = event.request;
  out["request"] = json::object{{"method", Text(request.method)},
                                {"path", Text(request.path)},
                                {"headers", FieldsJson(request.fields)},
                                {"body", Text(request.body)},
                                {"body_cut", request.body_cut},
                                {"added_fields", AddedFields(request)}};
  // The same optional decides the summary's status, so "answer" is null exactly when no delivery
  // has been recorded.
  if (event.answer) {
    const local::Delivery& answer = *event.answer;
    out["answer"] = json::object{
        {"status", answer.status_code},
        {"headers", FieldsJson(answer.fields)},
        {"body", Text(answer.body)},
        {"error", answer.failure.empty() ? json::value(nullptr)
                                         : json::value(Text(answer.failure))}};
  } else {
    out["answer"] = nullptr;
  }
  return out;
}

}  // namespace qv::inspect
