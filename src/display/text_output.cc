/*
 * Turns what happens during a run into terminal lines by handing it to one Printer. The class
 * keeps no state besides that printer, so its methods set nothing up for one another. Arguments
 * the terminal does not show, such as the retry delay or the signal number, are left unnamed and
 * dropped.
 */
#include "display/text_output.h"

#include <string>

namespace qv::display {
namespace {

// Return, ten spaces, return: this blanks the first ten columns of the current line before the
// goodbye goes below it.
constexpr std::string_view kGoodbyeWhileConnecting =
    "\r          \r\n  Goodbye!\n";
constexpr std::string_view kGoodbyeWhileListening = "\n  Goodbye!\n";

}  // namespace

void TextOutput::SessionOpened(const SessionView& session) const {
  printer_.Banner(session.tunnel_url, session.port, session.anonymous,
                  !session.local_server_up, session.inspect_url,
                  session.local);
}

void TextOutput::Event(const EventView& event) const {
  std::optional<SignatureVerdict> signature;
  // Without a signature the optional stays empty, which keeps an unchecked event apart from one
  // with a verdict.
  if (event.signature) signature = *event.signature;
  printer_.Event(event.event_type, event.method, event.answer.status,
                 event.latency.count(), event.note, signature);
}

// The terminal names no delay: the loop's waits are fixed for people, and
// only tests shorten them.
void TextOutput::ConnectFailed(std::string_view error,
                               std::chrono::milliseconds) const {
  printer_.Error("Connection failed: " + std::string(error));
  printer_.Info("Retrying in 3 seconds...");
}

// The terminal does not say why a session was lost.
void TextOutput::Disconnected(std::string_view,
                              std::chrono::milliseconds) const {
  printer_.Disconnected();
}

void TextOutput::Warning(std::string_view message, WarningLook look) const {
  // Looks other than kInfo take the error line, including one added later.
  if (look == WarningLook::kInfo) {
    printer_.Info(message);
  } else {
    printer_.Error(message);
  }
}

void TextOutput::Stopped(int, StopPoint where) const {
  printer_.Write(where == StopPoint::kConnecting ? kGoodbyeWhileConnecting
                                                 : kGoodbyeWhileListening);
}

}  // namespace qv::display
