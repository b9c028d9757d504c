/*
 * Turns session, event and status values into JSON objects of one line each. Every public line
 * function creates a LineWriter, which opens the object with its type and time, adds members in a
 * fixed order and then moves the finished string out. For a nested value, Key writes the name and
 * hands back the buffer, and an Append function writes one value to it. Texts from the views go
 * through AppendJsonString, which quotes and escapes them. Nothing is shared between calls.
 */
#include "display/json_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "common/json_text.h"
#include "common/utc_time.h"

namespace qv::display {
namespace {

// One object being written, members in the order they are added.
class LineWriter {
 public:
  // Writes the first member by hand because Key puts a comma before every name: with "type" in
  // place, no later member has to know whether it is the first. The type is not escaped.
  // `expected_size` is only a reservation; a longer line still grows.
  LineWriter(std::string_view type, Timestamp time,
             std::size_t expected_size = 128) {
    out_.reserve(expected_size);
    out_ += "{\"type\":\"";
    out_ += type;  // ours: plain ASCII
    out_ += '"';
    String("time", Iso8601(time));
  }

  // Leaves the object waiting for a value: the caller must append exactly one JSON value to the
  // returned buffer before the next Key or Finish. The key is copied as it is, so it must need no
  // escaping.
  std::string& Key(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void String(std::string_view key, std::string_view value) {
    AppendJsonString(Key(key), value);
  }
  // An empty text is null: "nothing to say".
  void StringOrNull(std::string_view key, std::string_view value) {
    if (value.empty()) {
      Key(key) += "null";
    } else {
      String(key, value);
    }
  }
  void Number(std::string_view key, std::int64_t value) {
    fmt::format_to(std::back_inserter(Key(key)), "{}", value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key) += value ? "true" : "false";
  }
  // Whole seconds as an integer, a shorter wait as a fraction.
  void Seconds(std::string_view key, std::chrono::milliseconds value) {
    // Divides as a double, since integer division would lose the fraction: 1500 ms gives 1.5 and
    // 250 ms gives 0.25, not 0.
    fmt::format_to(std::back_inserter(Key(key)), "{}",
                   static_cast<double>(value.count()) / 1000);
  }

  // Callable on an rvalue only, because it moves the buffer out and leaves the writer spent. The
  // line break is part of the result, so lines can be joined by plain concatenation.
  std::string Finish() && {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  std::string out_;
};

void AppendOptional(std::string& out, const std::optional<std::uint64_t>& n) {
  if (n) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else {
    out += "null";
  }
}

// Lets AppendFields skip the joining, and its copies of the values, when all names differ. Up to
// 16 fields are compared in pairs, at most 120 comparisons without an allocation; longer lists use
// a hash set.
bool HasRepeatedName(FieldsView fields) {
  if (fields.size() <= 16) {
    for (std::size_t i = 1; i < fields.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (fields[i].first == fields[j].first) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& field : fields) {
    if (!seen.insert(field.first).second) return true;
  }
  return false;
}

// Header fields as an object, as the inspector shows them: a name given
// more than once shows its values joined by ", ", where it first appeared.
void AppendFields(std::string& out, FieldsView fields) {
  out += '{';
  bool first = true;
  const auto member = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, name);
    out += ':';
    AppendJsonString(out, value);
  };
  if (!HasRepeatedName(fields)) {
    for (const auto& [name, value] : fields) member(name, value);
  } else {
    // A vector keeps the order of first appearance. Fields a=1, b=2, a=3 become a="1, 3" and
    // b="2": the third finds the first entry and extends it. The values are owned strings because
    // they grow; the names can stay views.
    std::vector<std::pair<std::string_view, std::string>> joined;
    for (const auto& [name, value] : fields) {
      auto same = std::find_if(joined.begin(), joined.end(),
                               [&](const auto& j) { return j.first == name; });
      if (same == joined.end()) {
        joined.emplace_back(name, value);
      } else {
        same->second += ", ";
        same->second += value;
      }
    }
    for (const auto& [name, value] : joined) member(name, value);
  }
  out += '}';
}

// Writes every member even when it is empty: no fields give {} and no added names give [], so a
// reader finds the same keys each time.
void AppendRequest(std::string& out, const RequestView& request) {
  out += "{\"method\":";
  AppendJsonString(out, request.method);
  out += ",\"path\":";
  AppendJsonString(out, request.path);
  out += ",\"headers\":";
  AppendFields(out, request.fields);
  out += ",\"body\":";
  AppendJsonString(out, request.body);
  out += ",\"body_cut\":";
  out += request.body_cut ? "true" : "false";
  out += ",\"added_fields\":[";
  for (std::size_t i = 0; i < request.added_fields.size(); ++i) {
    if (i != 0) out += ',';
    AppendJsonString(out, request.added_fields[i]);
  }
  out += "]}";
}

void AppendAnswer(std::string& out, const AnswerView& answer) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"status\":{},\"headers\":", answer.status);
  AppendFields(out, answer.fields);
  out += ",\"body\":";
  AppendJsonString(out, answer.body);
  out += ",\"error\":";
  if (answer.failure.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, answer.failure);
  }
  out += '}';
}

// As the inspector's API writes it: the scheme null when unsigned, the
// reason null when there is none.
void AppendSignature(std::string& out, const SignatureVerdict* signature) {
  // A null pointer means that no check was made and gives null in place of the object; an unsigned
  // request still gives an object with its verdict.
  if (!signature) {
    out += "null";
    return;
  }
  out += "{\"scheme\":";
  if (signature->scheme.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, signature->scheme);
  }
  out += ",\"verdict\":";
  AppendJsonString(out, VerdictName(signature->verdict));
  out += ",\"reason\":";
  if (signature->reason.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, signature->reason);
  }
  out += '}';
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      // sigabbrev_np returns the name without its prefix, "HUP" for SIGHUP, or null for an unknown
      // number, which is then given as its digits.
      if (const char* name = sigabbrev_np(signal))
        return "SIG" + std::string(name);
      return std::to_string(signal);
  }
}

std::string JsonSessionLine(Timestamp time, const SessionView& session) {
  LineWriter line("session", time, 256);
  line.String("tunnel_url", session.tunnel_url);
  if (session.local.url.empty()) {
    line.String("local_url", fmt::format("http://localhost:{}", session.port));
  } else {
    line.String("local_url", session.local.url);
  }
  line.Bool("anonymous", session.anonymous);
  line.Bool("local_server_up", session.local_server_up);
  line.StringOrNull("inspect_url", session.inspect_url);
  return std::move(line).Finish();
}

std::string JsonEventLine(Timestamp time, const EventView& event) {
  // Escaping grows a text by little in the usual case; reserving for it
  // spares the copies of a growing line.
  std::size_t expected = 512 + event.answer.body.size() * 9 / 8;
  // The 6 covers the punctuation of one member: four quotes, a colon and a comma. A body of 8000
  // bytes is counted as 9000.
  for (const auto& [name, value] : event.answer.fields)
    expected += name.size() + value.size() + 6;
  if (event.request) {
    expected += event.request->body.size() * 9 / 8;
    for (const auto& [name, value] : event.request->fields)
      expected += name.size() + value.size() + 6;
  }
  LineWriter line("event", time, expected);
  // Absent values are written as null rather than left out, so each event line has the same
  // top-level members.
  AppendOptional(line.Key("id"), event.id);
  if (event.request_id) {
    line.String("request_id", *event.request_id);
  } else {
    line.Key("request_id") += "null";
  }
  AppendOptional(line.Key("replay_of"), event.replay_of);
  line.String("event_type", event.event_type);
  line.String("provider", event.provider);
  // Method and path as the event gave them; "request" below holds those that went to the local
  // server.
  line.String("method", event.method);
  line.String("path", event.path);
  line.Number("status", event.answer.status);
  line.Number("latency_ms", event.latency.count());
  line.StringOrNull("error", event.answer.failure);
  line.StringOrNull("note", event.note);
  AppendSignature(line.Key("signature"), event.signature);
  if (event.request) {
    AppendRequest(line.Key("request"), *event.request);
  } else {
    line.Key("request") += "null";
  }
  AppendAnswer(line.Key("answer"), event.answer);
  return std::move(line).Finish();
}

std::string JsonConnectFailedLine(Timestamp time, std::string_view error,
                                  std::chrono::milliseconds retry_in) {
  LineWriter line("connect_failed", time);
  line.String("error", error);
  line.Seconds("retry_in_s", retry_in);
  return std::move(line).Finish();
}

std::string JsonDisconnectedLine(Timestamp time, std::string_view error,
                                 std::chrono::milliseconds retry_in) {
  LineWriter line("disconnected", time);
  line.String("error", error);
  line.Seconds("retry_in_s", retry_in);
  return std::move(line).Finish();
}

std::string JsonWarningLine(Timestamp time, std::string_view message) {
  LineWriter line("warning", time);
  line.String("message", message);
  return std::move(line).Finish();
}

std::string JsonStoppedLine(Timestamp time, int signal) {
  LineWriter line("stopped", time);
  line.String("signal", SignalName(signal));
  return std::move(line).Finish();
}

std::string JsonUsageErrorLine(Timestamp time, std::string_view message) {
  LineWriter line("usage_error", time);
  line.String("message", message);
  return std::move(line).Finish();
}

}  // namespace qv::display
