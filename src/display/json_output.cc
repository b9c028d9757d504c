/*
 * Sends each notification of a run to the sink as JSON lines. Every method reads the injected
 * clock, lets the line functions format the values and calls the sink once, keeping nothing
 * between calls.
 */
#include "display/json_output.h"

#include <fmt/format.h>

namespace qv::display {

void JsonOutput::SessionOpened(const SessionView& session) const {
  // Read once, so that the session line and its warnings carry the same time.
  const Timestamp now = clock_();
  std::string lines = JsonSessionLine(now, session);
  const std::string address =
      session.local.address.empty()
          ? fmt::format("localhost:{}", session.port)
          : std::string(session.local.address);
  if (session.local.tls_unchecked) {
    lines += JsonWarningLine(
        now, fmt::format("TLS certificate not checked (--local-insecure): "
                         "anyone on the path to {} can read and change the "
                         "events",
                         address));
  }
  if (!session.local_server_up) {
    lines += JsonWarningLine(
        now, fmt::format("{} is not responding \u2014 start your "
                         "server and events will forward automatically",
                         address));
  }
  // One call for all the lines, so that no concurrent event can come between the session and its
  // warnings.
  sink_(lines);
}

void JsonOutput::Event(const EventView& event) const {
  sink_(JsonEventLine(clock_(), event));
}

void JsonOutput::ConnectFailed(std::string_view error,
                               std::chrono::milliseconds retry_in) const {
  sink_(JsonConnectFailedLine(clock_(), error, retry_in));
}

void JsonOutput::Disconnected(std::string_view error,
                              std::chrono::milliseconds retry_in) const {
  sink_(JsonDisconnectedLine(clock_(), error, retry_in));
}

// The look matters to the terminal alone and is ignored here.
void JsonOutput::Warning(std::string_view message, WarningLook) const {
  sink_(JsonWarningLine(clock_(), message));
}

void JsonOutput::Stopped(int signal, StopPoint) const {
  sink_(JsonStoppedLine(clock_(), signal));
}

}  // namespace qv::display
