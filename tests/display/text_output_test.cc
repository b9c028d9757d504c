/*
 * Compares the text that TextOutput writes with what the Format functions build from the same
 * values. Each test wraps a Printer whose sink appends to a local string, so no terminal is
 * needed. A table covers the opening banner, failures, warnings and stops; a second test sends one
 * event, whose line begins with a clock and so needs a looser comparison. Both use the plain
 * palette on the two sides, which must match for the strings to be equal.
 */
#include "display/text_output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace qv::display {
namespace {

using namespace std::chrono_literals;

const Palette kPlain = Palette::Plain();

// The terminal's lines through the one interface are the Printer's, byte for
// byte: what each call of the session loop wrote before there was a choice.
TEST(TextOutput, WritesThePrintersLines) {
  std::string out;
  const TextOutput text(Printer(kPlain, [&](std::string_view s) { out += s; }));
  // Empties the shared buffer before the call and returns a copy, so a row holds the text of its
  // own call alone. The braces below are evaluated in order, so the rows can share `out`.
  const auto written = [&](const auto& call) {
    out.clear();
    call();
    return out;
  };
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"banner, local server down", written([&] {
         text.SessionOpened({.tunnel_url = "https://relay.test/t/tok",
                             .port = 3000,
                             .anonymous = true,
                             .local_server_up = false,
                             .inspect_url = "http://127.0.0.1:4040/?token=t"});
       }),
       FormatBanner(kPlain, "https://relay.test/t/tok", 3000, true, true,
                    "http://127.0.0.1:4040/?token=t")},
      {"banner",
       written([&] { text.SessionOpened({.tunnel_url = "u", .port = 8080}); }),
       FormatBanner(kPlain, "u", 8080, false, false, "")},
      {"connect failed", written([&] { text.ConnectFailed("refused", 20ms); }),
       FormatError(kPlain, "Connection failed: refused") +
           FormatInfo(kPlain, "Retrying in 3 seconds...")},
      {"disconnected", written([&] { text.Disconnected("eof", 2s); }),
       FormatDisconnected(kPlain)},
      {"info warning",
       written([&] { text.Warning("key in the clear", WarningLook::kInfo); }),
       FormatInfo(kPlain, "key in the clear")},
      {"error warning",
       written([&] { text.Warning("no inspector", WarningLook::kError); }),
       FormatError(kPlain, "no inspector")},
      {"stopped while connecting",
       written([&] { text.Stopped(SIGINT, StopPoint::kConnecting); }),
       "\r          \r\n  Goodbye!\n"},
      {"stopped while listening",
       written([&] { text.Stopped(SIGTERM, StopPoint::kListening); }),
       "\n  Goodbye!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TextOutput, AnEventIsOneLogLine) {
  std::string out;
  const TextOutput text(Printer(kPlain, [&](std::string_view s) { out += s; }));
  text.Event({.event_type = "invoice.paid",
              .method = "POST",
              .latency = 42ms,
              .note = "too many events in flight",
              .answer = {.status = 502, .body = "{}", .failure = "x"}});
  // The clock's columns change; the rest is the formatter's.
  const std::string want = FormatEvent(kPlain, {}, "invoice.paid", "POST", 502,
                                       42, "too many events in flight");
  // The size check has to come first and has to be fatal: substr(8) throws when the string is
  // shorter than eight characters. It also shows that the clock takes the same width whatever the
  // time.
  ASSERT_EQ(out.size(), want.size()) << out;
  EXPECT_EQ(out.substr(8), want.substr(8));
}

}  // namespace
}  // namespace qv::display
