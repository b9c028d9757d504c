#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "display/json_lines.h"
#include "display/output.h"
#include "display/printer.h"

namespace qv::display {

/// JSON lines (`--format json`): one object per line, each handed to the
/// sink whole, so that lines of concurrent events never mix.
class JsonOutput : public Output {
 public:
  using Clock = std::function<Timestamp()>;

  explicit JsonOutput(Sink sink = WriteOut,
                      Clock clock = std::chrono::system_clock::now)
      : sink_(std::move(sink)), clock_(std::move(clock)) {}

  /// A local server that did not answer the probe is said in a warning
  /// line after the session's.
  void SessionOpened(const SessionView& session) const override;
  void Event(const EventView& event) const override;
  void ConnectFailed(std::string_view error,
                     std::chrono::milliseconds retry_in) const override;
  void Disconnected(std::string_view error,
                    std::chrono::milliseconds retry_in) const override;
  void Warning(std::string_view message, WarningLook look) const override;
  void Stopped(int signal, StopPoint where) const override;
  bool shows_exchanges() const override { return true; }

 private:
  Sink sink_;
  Clock clock_;
};

}  // namespace qv::display
