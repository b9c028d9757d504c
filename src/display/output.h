#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/signature_verdict.h"

namespace qv::display {

/// How a run shows itself on standard output.
enum class Format {
  kText,  // the terminal's lines, for people
  kJson,  // one JSON object per line, for programs
};

/// How the banner and the session line name the developer's local server, when it is not
/// http://localhost:PORT.
struct LocalServerNames {
  std::string_view url;      // "https://app:8443"; empty: http://localhost:PORT
  std::string_view address;  // "app:8443"; empty: localhost:PORT
  /// Its TLS certificate is not checked: the banner warns.
  bool tls_unchecked = false;
};

/// A session just opened.
struct SessionView {
  std::string_view tunnel_url;
  int port = 0;
  /// The local server, when it is not http://localhost:`port`.
  LocalServerNames local;
  bool anonymous = false;
  bool local_server_up = true;
  std::string_view inspect_url;  // with its token; empty: no inspector
};

/// Header fields as name and value, in order (local::HeaderList converts).
using FieldsView = std::span<const std::pair<std::string, std::string>>;

/// The request as it went to the local server.
struct RequestView {
  std::string_view method;
  std::string_view path;  // the request target
  FieldsView fields;
  std::string_view body;
  bool body_cut = false;  // the body is only the part that was kept
  std::span<const std::string> added_fields;  // names the client added
};

/// The answer the sender got: the local server's, or a 502 made here.
struct AnswerView {
  int status = 0;
  FieldsView fields;
  std::string_view body;
  std::string_view failure;  // why there is no server answer; empty if there is
};

/// One event once answered: relayed by the tunnel or replayed by the
/// inspector. Refers to the values it was made from.
struct EventView {
  std::optional<std::uint64_t> id;             // none: no id was given to it
  std::optional<std::string_view> request_id;  // none for a replay
  std::optional<std::uint64_t> replay_of;
  std::string_view event_type;
  std::string_view provider;
  std::string_view method;  // as the event gave it
  std::string_view path;
  std::chrono::milliseconds latency{0};
  /// Why the client refused or failed the event, beside the status; empty
  /// when there is nothing to say.
  std::string_view note;
  const SignatureVerdict* signature = nullptr;  // null: not checked
  const RequestView* request = nullptr;    // null: nothing was sent
  AnswerView answer;
};

/// How the terminal shows a warning: an info line or an error line.
enum class WarningLook { kInfo, kError };

/// Where the loop was when a signal stopped it: the terminal says goodbye
/// differently.
enum class StopPoint { kConnecting, kListening };

/// What a run shows: the terminal's lines or JSON lines, written to standard
/// output. Every call writes whole lines at once. Implementations must
/// outlive the run that writes to them.
class Output {
 public:
  virtual ~Output() = default;

  virtual void SessionOpened(const SessionView& session) const = 0;
  virtual void Event(const EventView& event) const = 0;
  /// A failed attempt to connect, retried after `retry_in`.
  virtual void ConnectFailed(std::string_view error,
                             std::chrono::milliseconds retry_in) const = 0;
  /// A lost session, opened again after `retry_in`.
  virtual void Disconnected(std::string_view error,
                            std::chrono::milliseconds retry_in) const = 0;
  virtual void Warning(std::string_view message, WarningLook look) const = 0;
  virtual void Stopped(int signal, StopPoint where) const = 0;

  /// Whether Event needs the request and the answer in full (header fields
  /// and bodies), which costs a copy of each request.
  virtual bool shows_exchanges() const = 0;
};

}  // namespace qv::display
