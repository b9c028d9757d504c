#pragma once

#include "display/output.h"
#include "display/printer.h"

namespace qv::display {

/// The terminal's lines: the banner, one line per event, the error, info
/// and disconnection lines and the goodbye, through a Printer.
class TextOutput : public Output {
 public:
  explicit TextOutput(Printer printer) : printer_(std::move(printer)) {}

  void SessionOpened(const SessionView& session) const override;
  void Event(const EventView& event) const override;
  void ConnectFailed(std::string_view error,
                     std::chrono::milliseconds retry_in) const override;
  void Disconnected(std::string_view error,
                    std::chrono::milliseconds retry_in) const override;
  void Warning(std::string_view message, WarningLook look) const override;
  void Stopped(int signal, StopPoint where) const override;
  bool shows_exchanges() const override { return false; }

  const Printer& printer() const { return printer_; }

 private:
  Printer printer_;
};

}  // namespace qv::display
