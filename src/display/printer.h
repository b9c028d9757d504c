#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/signature_verdict.h"
#include "display/output.h"
#include "display/palette.h"

namespace qv::display {

/// Hours, minutes and seconds of the local wall clock.
struct ClockTime {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;

  static ClockTime Now();
};

// Pure formatters: each returns the exact bytes of its lines.
/// `inspect_url`, when not empty, is shown on a line of its own after the
/// local server's.
std::string FormatBanner(const Palette& palette, std::string_view tunnel_url,
                         int port, bool anonymous, bool localhost_down,
                         std::string_view inspect_url,
                         const LocalServerNames& local = {});
/// `signature`, when there is one (a secret was set), follows the method:
/// green "✓ github", red "✗ github: does not match the body", yellow
/// "✗ stripe: timestamp 412 s old" or gray "unsigned". Then `note`, when not
/// empty, in red: why the event failed, where the status alone cannot tell
/// the user. Without either, the line is the columns alone.
std::string FormatEvent(
    const Palette& palette, ClockTime time, std::string_view event_type,
    std::string_view method, int status_code, std::int64_t latency_ms,
    std::string_view note = {},
    const std::optional<SignatureVerdict>& signature = std::nullopt);
std::string FormatError(const Palette& palette, std::string_view msg);
std::string FormatInfo(const Palette& palette, std::string_view msg);
std::string FormatDisconnected(const Palette& palette);

/// `text` with every control character (C0, DEL, C1), format character
/// (Unicode category Cf, such as bidirectional overrides and zero-width
/// characters) and line or paragraph separator shown as U+FFFD: texts that
/// come from the network (event types, the relay's messages) must not drive
/// the terminal or hide parts of themselves.
std::string WithoutControls(std::string_view text);

/// The event-type column: at most 24 bytes, cut on a character boundary.
std::string EventLabel(std::string_view event_type);

/// Hands `text` to standard output in one write(2), retrying only what a
/// partial write left; failures are ignored, as nobody could be told.
void WriteOut(std::string_view text);

/// Takes the bytes of one or more whole lines at a time.
using Sink = std::function<void(std::string_view)>;

/// Writes the user-visible lines to standard output (or to `sink`, where a
/// test reads them). Stateless apart from its palette; with the default sink
/// safe to call from several threads, since every call is a single write.
class Printer {
 public:
  explicit Printer(Palette palette, Sink sink = WriteOut)
      : palette_(palette), sink_(std::move(sink)) {}

  void Banner(std::string_view tunnel_url, int port, bool anonymous,
              bool localhost_down, std::string_view inspect_url,
              const LocalServerNames& local = {}) const;
  void Event(
      std::string_view event_type, std::string_view method, int status_code,
      std::int64_t latency_ms, std::string_view note = {},
      const std::optional<SignatureVerdict>& signature = std::nullopt) const;
  void Error(std::string_view msg) const;
  void Info(std::string_view msg) const;
  void Disconnected() const;
  /// Passes `text` on as it is (the goodbye, which has no formatter).
  void Write(std::string_view text) const;

  const Palette& palette() const { return palette_; }

 private:
  Palette palette_;
  Sink sink_;
};

}  // namespace qv::display
