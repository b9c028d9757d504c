/*
 * Pins the terminal output byte for byte: the start-up banner, one line for each event, and the
 * short status messages. The formatters take a Palette, so the same calls are compared with colour
 * codes and without. Helpers here rebuild the expected text from parts, with column padding
 * written out as counts of spaces. The rest covers what happens to text from outside: EventLabel
 * shortens it without splitting a character, and WithoutControls puts U+FFFD in place of
 * characters that could steer the terminal, which the formatters are checked to do as well.
 */
#include "display/printer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/build_config.h"

namespace qv::display {
namespace {

// Taken from the build configuration, so the expected links follow whatever host the build is set
// to.
const std::string kWeb(build_config::kWebHost);
// Seventy line-drawing characters of three bytes each: 210 bytes that fill 70 columns, between the
// cyan code and the reset.
const std::string kRule = "\x1b[36m" + [] {
  std::string r;
  for (int i = 0; i < 70; ++i) r += "\xe2\x94\x80";
  return r;
}() + "\x1b[0m\n";

// The banner's lines down to the blank line after the local server's, and
// the inspector's line between them when `inspect_line` is not empty.
std::string BannerHead(const std::string& url, int port,
                       const std::string& inspect_line = "") {
  // The values line up because each label fills 12 columns: "Forwarding" is followed by 2 spaces
  // and "To" by 10. The spaces stand outside the colour codes.
  return "\n" + kRule + "\x1b[1m\x1b[36m  Quorvanel\x1b[0m\n" +
         "\x1b[90m  Webhook tunnel active\x1b[0m\n\n" +
         "  \x1b[90mForwarding\x1b[0m  \x1b[36m" + url + "\x1b[0m\n" +
         "  \x1b[90mTo\x1b[0m          \x1b[97mhttp://localhost:" +
         std::to_string(port) + "\x1b[0m\n" + inspect_line + "\n";
}

std::string BannerTail() {
  // The titles have to stand over the columns of the event lines: "TIME" and 9 spaces make 13
  // columns, the same as an eight-character clock time with 4 spaces of padding and a separator.
  // The event type then takes 26 columns, the status 9 and the latency 7, separators included.
  return "\n  \x1b[90mBy using this tool you agree to " + kWeb +
         "/terms\x1b[0m\n\n" + "  \x1b[90mPress Ctrl+C to stop\x1b[0m\n\n" +
         "\x1b[90mTIME" + std::string(9, ' ') + "EVENT TYPE" +
         std::string(16, ' ') + "STATUS" + std::string(3, ' ') + "MS" +
         std::string(5, ' ') + "METHOD\x1b[0m\n" + kRule;
}

TEST(Banner, EveryVariantByteForByte) {
  const std::string anonymous_notice =
      "  \x1b[33m\xe2\x9a\xa0  Anonymous session \xe2\x80\x94 sign up free for "
      "a permanent URL: \x1b[36mhttps://" +
      kWeb + "/register\x1b[0m\n";
  const std::string authenticated_notice =
      "  \x1b[32m\xe2\x9c\x93  Authenticated \xe2\x80\x94 permanent "
      "URL\x1b[0m\n"
      "  \x1b[90m   Events visible at " +
      kWeb + "/events\x1b[0m\n";
  const std::string warning =
      "  \x1b[33m\xe2\x9a\xa0  localhost:3000 is not responding \xe2\x80\x94 "
      "start your server and events will forward automatically\x1b[0m\n";
  const std::string head = BannerHead("https://t.example/abc", 3000);
  // The inspector's URL lines up with the other two, in the tunnel URL's
  // colour.
  const std::string inspect_head = BannerHead(
      "https://t.example/abc", 3000,
      "  \x1b[90mInspect\x1b[0m     \x1b[36mhttp://127.0.0.1:4040\x1b[0m\n");

  // The two flags act independently: `anonymous` picks one of two notices, and `localhost_down`
  // adds a warning or nothing.
  struct Case {
    bool anonymous;
    bool localhost_down;
    std::string_view inspect_url;
    std::string want;
  };
  // The warning about the local server comes after the tail, so it is printed below the column
  // titles, where the first events will follow it.
  const Case cases[] = {
      {true, false, "", head + anonymous_notice + BannerTail()},
      {false, false, "", head + authenticated_notice + BannerTail()},
      {true, true, "", head + anonymous_notice + BannerTail() + warning},
      {false, true, "", head + authenticated_notice + BannerTail() + warning},
      {true, false, "http://127.0.0.1:4040",
       inspect_head + anonymous_notice + BannerTail()},
      {false, true, "http://127.0.0.1:4040",
       inspect_head + authenticated_notice + BannerTail() + warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "anonymous=" << c.anonymous << " down=" << c.localhost_down
                 << " inspect=" << c.inspect_url);
    EXPECT_EQ(FormatBanner(Palette::Ansi(), "https://t.example/abc", 3000,
                           c.anonymous, c.localhost_down, c.inspect_url),
              c.want);
  }
}

// Another local server: the To line and the not-responding warning name it,
// and an unchecked certificate adds its own warning under the To line.
TEST(Banner, NamesAnotherLocalServerAndAnUncheckedCertificate) {
  // Starts from the default head for the port, so that the test replaces just the To line and
  // keeps the rest.
  const std::string head = BannerHead("u", 8443);
  const std::string to_line =
      "  \x1b[90mTo\x1b[0m          \x1b[97mhttps://app:8443\x1b[0m\n";
  const std::string unchecked =
      "  \x1b[33m\xe2\x9a\xa0  TLS certificate not checked (--local-insecure): "
      "anyone on the path to app:8443 can read and change the "
      "events\x1b[0m\n";
  const std::string down =
      "  \x1b[33m\xe2\x9a\xa0  app:8443 is not responding \xe2\x80\x94 start "
      "your server and events will forward automatically\x1b[0m\n";
  const std::string default_to_line =
      "  \x1b[90mTo\x1b[0m          \x1b[97mhttp://localhost:8443\x1b[0m\n";
  for (const bool unchecked_tls : {false, true}) {
    SCOPED_TRACE(unchecked_tls);
    // The port is still passed, but the To line must come from the local server's URL and the
    // warnings from its address.
    const std::string banner = FormatBanner(
        Palette::Ansi(), "u", 8443, false, true, "",
        {.url = "https://app:8443",
         .address = "app:8443",
         .tls_unchecked = unchecked_tls});
    std::string want_head = head;
    // The search must succeed: if BannerHead's To line changes and this copy does not, replace
    // throws std::out_of_range.
    want_head.replace(want_head.find(default_to_line), default_to_line.size(),
                      to_line + (unchecked_tls ? unchecked : ""));
    // The head ends with the blank line after the To line, so this also shows that no certificate
    // warning appears when it is not wanted. The middle of the banner is left to the test above.
    EXPECT_TRUE(banner.starts_with(want_head)) << banner;
    // The server is down in both rounds, so its warning must be the last thing printed.
    EXPECT_TRUE(banner.ends_with(down)) << banner;
  }
}

TEST(Banner, InspectorLineWithoutColours) {
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "\xe2\x94\x80";
  rule += "\n";
  // Written out in full rather than built from BannerHead, whose text has the colour codes baked
  // in.
  const auto plain_banner = [&](const std::string& inspect_line) {
    return "\n" + rule + "  Quorvanel\n  Webhook tunnel active\n\n" +
           "  Forwarding  https://t.example/abc\n" +
           "  To          http://localhost:3000\n" + inspect_line + "\n" +
           "  \xe2\x9a\xa0  Anonymous session \xe2\x80\x94 sign up free for a "
           "permanent URL: https://" +
           kWeb + "/register\n\n" + "  By using this tool you agree to " +
           kWeb + "/terms\n\n  Press Ctrl+C to stop\n\n" + "TIME" +
           std::string(9, ' ') + "EVENT TYPE" + std::string(16, ' ') +
           "STATUS" + std::string(3, ' ') + "MS" + std::string(5, ' ') +
           "METHOD\n" + rule;
  };
  struct Case {
    std::string_view inspect_url;
    std::string line;  // empty: none between "To" and the blank line
  };
  // In the last case ESC and the newline each turn into one U+FFFD, while "[2J" stays as plain
  // visible text.
  const Case cases[] = {
      {"", ""},
      {"http://127.0.0.1:4040", "  Inspect     http://127.0.0.1:4040\n"},
      {"http://localhost:4041", "  Inspect     http://localhost:4041\n"},
      {"http://[::1]:4049", "  Inspect     http://[::1]:4049\n"},
      // Whatever reaches the banner cannot drive the terminal.
      {"http://127.0.0.1:4040\x1b[2J\n",
       "  Inspect     http://127.0.0.1:4040\uFFFD[2J\uFFFD\n"},
  };
  for (const auto& [inspect_url, line] : cases) {
    SCOPED_TRACE(inspect_url);
    EXPECT_EQ(FormatBanner(Palette::Plain(), "https://t.example/abc", 3000,
                           true, false, inspect_url),
              plain_banner(line));
  }
}

// One expected event line, ASCII columns only: `label_spaces` and
// `latency_spaces` are the padding that follows those columns.
std::string Line(const std::string& label, int label_spaces,
                 const std::string& colour, const std::string& status,
                 const std::string& latency, int latency_spaces) {
  // The time and the method are fixed, so callers must format 09:05:07 and GET. The status is
  // padded to 8 columns inside its colour; it must not be longer than that, since the unsigned
  // subtraction would wrap to a huge count.
  return "\x1b[90m09:05:07    \x1b[0m " + label +
         std::string(label_spaces, ' ') + " " + colour + status +
         std::string(8 - status.size(), ' ') + "\x1b[0m " + latency +
         std::string(latency_spaces, ' ') + " \x1b[90mGET\x1b[0m\n";
}

TEST(Event, StatusColoursLabelsAndWidths) {
  // The time that Line has written in; single digits also show the zero padding.
  const ClockTime t{9, 5, 7};
  const std::string green = "\x1b[32m", yellow = "\x1b[33m", red = "\x1b[31m";
  struct Case {
    std::string event_type;
    int status;
    std::int64_t latency;
    std::string want;
  };
  // Statuses below 300 are green, 300 to 399 yellow, and 400 and up red, tried on both sides of
  // each step. The label column is 25 wide, so "push" is followed by 21 spaces, and the latency
  // column is 6 wide, so "12" is followed by 4.
  const Case cases[] = {
      {"push", 199, 5, Line("push", 21, green, "199", "5", 5)},
      {"push", 299, 5, Line("push", 21, green, "299", "5", 5)},
      {"push", 300, 5, Line("push", 21, yellow, "300", "5", 5)},
      {"push", 399, 5, Line("push", 21, yellow, "399", "5", 5)},
      {"push", 400, 5, Line("push", 21, red, "400", "5", 5)},
      {"push", 502, 5, Line("push", 21, red, "502", "5", 5)},
      // Empty label: a blank column.
      {"", 200, 12, Line("", 25, green, "200", "12", 4)},
      // Exactly 24 bytes: shown whole.
      {"abcdefghijklmnopqrstuvwx", 200, 0,
       Line("abcdefghijklmnopqrstuvwx", 1, green, "200", "0", 5)},
      // 25 bytes: 21 bytes and "...".
      {"abcdefghijklmnopqrstuvwxy", 200, 0,
       Line("abcdefghijklmnopqrstu...", 1, green, "200", "0", 5)},
      // A wide latency widens its column instead of being cut.
      {"push", 200, 12345678, Line("push", 21, green, "200", "12345678", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_type + " " + std::to_string(c.status));
    EXPECT_EQ(FormatEvent(Palette::Ansi(), t, c.event_type, "GET", c.status,
                          c.latency),
              c.want);
  }
}

TEST(Event, PadsByCharactersNotBytes) {
  // "é" is two bytes but one character: 24 spaces follow it, not 23.
  const std::string line =
      FormatEvent(Palette::Plain(), {23, 59, 59}, "\xc3\xa9", "POST", 201, 3);
  EXPECT_EQ(line, "23:59:59     \xc3\xa9" + std::string(24, ' ') +
                      " 201      3      POST\n");
}

TEST(Event, ANoteFollowsTheMethodInRed) {
  // The note stands two spaces after the method, past the last titled column, so its length cannot
  // shift the others.
  EXPECT_EQ(FormatEvent(Palette::Ansi(), {1, 2, 3}, "push", "POST", 502, 0,
                        "too many events in flight: 256 MiB held"),
            "\x1b[90m01:02:03    \x1b[0m push                      "
            "\x1b[31m502     \x1b[0m 0      \x1b[90mPOST\x1b[0m  "
            "\x1b[31mtoo many events in flight: 256 MiB held\x1b[0m\n");
}

TEST(Event, TheSignatureVerdictFollowsTheMethodInItsColour) {
  using Kind = SignatureVerdict::Kind;
  // Stops right after the method without a newline; each `want` adds the rest of the line. The
  // status stays 200 and green throughout, so the colours after it come from the verdict and the
  // note.
  const std::string head =
      "\x1b[90m01:02:03    \x1b[0m push                      "
      "\x1b[32m200     \x1b[0m 4      \x1b[90mPOST\x1b[0m";
  struct Case {
    std::optional<SignatureVerdict> signature;
    std::string note;
    std::string want;  // after the method
  };
  // The colour follows the kind: green for valid, red for invalid, yellow for stale, grey for
  // unsigned. A reason follows the scheme after a colon, and the unsigned verdict has neither mark
  // nor scheme.
  const Case cases[] = {
      // No secret set: the line as it always was.
      {std::nullopt, "", "\n"},
      {SignatureVerdict{"github", Kind::kValid, ""}, "",
       "  \x1b[32m\u2713 github\x1b[0m\n"},
      {SignatureVerdict{"github", Kind::kInvalid, "does not match the body"},
       "", "  \x1b[31m\u2717 github: does not match the body\x1b[0m\n"},
      {SignatureVerdict{"stripe", Kind::kStale, "timestamp 412 s old"}, "",
       "  \x1b[33m\u2717 stripe: timestamp 412 s old\x1b[0m\n"},
      {SignatureVerdict{"", Kind::kUnsigned, ""}, "",
       "  \x1b[90munsigned\x1b[0m\n"},
      // Checked on arrival, then refused: both, the verdict first.
      {SignatureVerdict{"slack", Kind::kValid, ""},
       "too many events in flight: 256 MiB held",
       "  \x1b[32m\u2713 slack\x1b[0m  \x1b[31mtoo many events in flight: "
       "256 MiB held\x1b[0m\n"},
  };
  for (const auto& [signature, note, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatEvent(Palette::Ansi(), {1, 2, 3}, "push", "POST", 200, 4,
                          note, signature),
              head + want);
  }
  // Without colours, the same words.
  EXPECT_EQ(FormatEvent(Palette::Plain(), {1, 2, 3}, "push", "POST", 200, 4, {},
                        SignatureVerdict{"stripe", Kind::kInvalid,
                                         "no t= in Stripe-Signature"}),
            "01:02:03     push                      200      4      POST  "
            "\u2717 stripe: no t= in Stripe-Signature\n");
}

TEST(EventLabel, NeverCutsInsideACharacter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // Labels over 24 bytes keep at most 21 and gain "...". In the first row the 21st byte would be
  // the start of the euro sign, so the cut moves back to 20. In the last, 8 NUL bytes and four
  // signs make 20 and a fifth would reach 23; the NULs count as ordinary bytes and are kept.
  const Case cases[] = {
      // Bytes 20..22 hold one character: keep 20 bytes, not a broken one.
      {std::string(20, 'a') + euro + "bbbb", std::string(20, 'a') + "..."},
      // Character ends exactly at byte 21: kept.
      {std::string(18, 'a') + euro + "bbbb",
       std::string(18, 'a') + euro + "..."},
      {std::string(8, '\0') + euro + euro + euro + euro + euro + euro,
       std::string(8, '\0') + euro + euro + euro + euro + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(EventLabel(c.in), c.want);
}

TEST(WithoutControls, NetworkTextCannotDriveTheTerminal) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x07b" would
  // be read as a single escape. U+009B is two bytes in UTF-8 yet gives one U+FFFD, the same as the
  // raw byte 0x9B on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"push", "push"},
      {"a\x1b]0;title\x07"
       "b",
       "a\uFFFD]0;title\uFFFDb"},
      {"x\ny\tz\x7f", "x\uFFFDy\uFFFDz\uFFFD"},
      {"c1:\xC2\x9B"
       "31m",
       "c1:\uFFFD31m"},                          // CSI as a C1 control
      {"\xC3\xA9\xC2\xA0", "\xC3\xA9\xC2\xA0"},  // é and a no-break space stay
      // A raw C1 byte outside valid UTF-8 is CSI to some terminals.
      {"raw\x9B"
       "31m",
       "raw\uFFFD31m"},
      {"\xC2", "\uFFFD"},  // cut short
      // Bidirectional overrides and isolates reorder what follows.
      {"a\u202Eexe.txt", "a\uFFFDexe.txt"},
      {"\u202A\u202B\u202C\u202D", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\u2066x\u2067y\u2068z\u2069", "\uFFFDx\uFFFDy\uFFFDz\uFFFD"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(WithoutControls(in), want) << in;

  // The formatters have to clean their arguments themselves; here the escape arrives as the event
  // type, and below as an error text.
  const std::string line =
      FormatEvent(Palette::Plain(), {1, 2, 3}, "\x1b[2Jevil", "POST", 200, 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(FormatError(Palette::Plain(), "server error: \x1b[2J"),
            "\n\xE2\x9C\x97 server error: \uFFFD[2J\n\n");
}

// `code_point` in UTF-8.
std::string Utf8(char32_t code_point) {
  std::string out;
  // Appends one continuation byte: the marker bits 10 and the six bits of the code point that
  // start at `shift`.
  const auto tail = [&](int shift) {
    out += static_cast<char>(0x80 | ((code_point >> shift) & 0x3F));
  };
  // The number of bytes follows from the size of the code point. Surrogates are not checked for,
  // so the tables below must leave them out: their encoding is not valid UTF-8.
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    tail(0);
  } else if (code_point < 0x10000) {
    // U+20AC goes through here: the top bits give 0xE2, then the two tails give 0x82 and 0xAC.
    out += static_cast<char>(0xE0 | (code_point >> 12));
    tail(6), tail(0);
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    // The comma operator runs these from left to right, which puts the high bits first.
    tail(12), tail(6), tail(0);
  }
  return out;
}

TEST(WithoutControls, FormatCharactersAndSeparatorsAtEachBoundary) {
  // The first and last code point of each hidden range, and the neighbours
  // on either side, which stay.
  const char32_t hidden[] = {
      0x00,    0x1F,    0x7F,    0x80,    0x9F,    0xAD,    0x600,   0x605,
      0x61C,   0x6DD,   0x70F,   0x890,   0x891,   0x8E2,   0x180E,  0x200B,
      0x200D,  0x200F,  0x2028,  0x2029,  0x202A,  0x202E,  0x2060,  0x2064,
      0x2066,  0x206F,  0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430,
      0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F,
  };
  // U+2065 lies between two hidden ranges and must stay. So must U+FFFD, the replacement itself,
  // which keeps text that was already cleaned unchanged.
  const char32_t shown[] = {
      0x20,    0x7E,    0xA0,    0xAC,    0xAE,    0x5FF,    0x606,   0x61B,
      0x61D,   0x6DC,   0x6DE,   0x70E,   0x710,   0x88F,    0x892,   0x8E1,
      0x8E3,   0x180D,  0x180F,  0x200A,  0x2010,  0x2027,   0x202F,  0x205F,
      0x2065,  0x2070,  0xFEFE,  0xFF00,  0xFFF8,  0xFFFC,   0xFFFD,  0x110BC,
      0x110BE, 0x110CC, 0x110CE, 0x1342F, 0x13440, 0x1BC9F,  0x1BCA4, 0x1D172,
      0x1D17B, 0xE0000, 0xE0002, 0xE001F, 0xE0080, 0x10FFFF,
  };
  for (const char32_t c : hidden) {
    // The cast is needed for a number: a char stream does not print char32_t as a character, and
    // since C++20 that overload is deleted.
    SCOPED_TRACE(testing::Message()
                 << "U+" << std::hex << static_cast<std::uint32_t>(c));
    // One replacement for the whole character, however many bytes it took: U+E0001 is four bytes.
    // The letters on both sides show that nothing next to it is lost.
    EXPECT_EQ(WithoutControls("a" + Utf8(c) + "b"), "a\uFFFDb");
  }
  for (const char32_t c : shown) {
    SCOPED_TRACE(testing::Message()
                 << "U+" << std::hex << static_cast<std::uint32_t>(c));
    const std::string text = "a" + Utf8(c) + "b";
    EXPECT_EQ(WithoutControls(text), text);
  }
}

TEST(WithoutControls, OrdinaryTextStaysByteForByte) {
  // These sit close to what is replaced: an accent that combines with the letter before it, a flag
  // made of two code points, a variation selector, and letters that run right to left without any
  // direction control.
  const std::string_view texts[] = {
      "payment_intent.succeeded",
      "caf\u00E9 cr\u00E8me br\u00FBl\u00E9e",
      "e\u0301",                                           // a combining accent
      "\u6CE8\u6587\u304C\u5C4A\u304D\u307E\u3057\u305F",  // CJK
      "\U0001F600 \U0001F1E9\U0001F1EA",                   // an emoji, a flag
      "\u2764\uFE0F",              // with a variation selector
      "\u05E9\u05DC\u05D5\u05DD",  // right-to-left letters
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WithoutControls(text), text);
  }
  // The zero width joiner is a format character too: a joined emoji falls
  // apart into its pieces.
  EXPECT_EQ(WithoutControls("\U0001F469\u200D\U0001F4BB"),
            "\U0001F469\uFFFD\U0001F4BB");
}

TEST(Lines, ErrorInfoDisconnected) {
  // The blank lines are part of each format: an error has one before and one after, the disconnect
  // message one before, and an info line none.
  const Palette ansi = Palette::Ansi();
  EXPECT_EQ(FormatError(ansi, "Connection failed: x"),
            "\n\x1b[31m\xe2\x9c\x97 Connection failed: x\x1b[0m\n\n");
  EXPECT_EQ(FormatInfo(ansi, "Retrying in 3 seconds..."),
            "\x1b[90m\xe2\x86\x92 Retrying in 3 seconds...\x1b[0m\n");
  EXPECT_EQ(FormatDisconnected(ansi),
            "\n\x1b[33m  Tunnel disconnected. Reconnecting...\x1b[0m\n");
}

TEST(Palette, PlainWritesNoEscapeCodes) {
  const Palette plain = Palette::Plain();
  // The two banners take opposite values of both flags, one with an inspector URL and one without,
  // so both notices and the optional lines are covered. A colour code written without asking the
  // palette would show up as an ESC byte in the joined text.
  const std::string all = FormatBanner(plain, "u", 1, true, true, "") +
                          FormatBanner(plain, "u", 1, false, false, "i") +
                          FormatEvent(plain, {}, "t", "GET", 500, 1) +
                          FormatError(plain, "e") + FormatInfo(plain, "i") +
                          FormatDisconnected(plain);
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  // The arrow stays without colours: it is part of the text, not of the palette.
  EXPECT_EQ(FormatInfo(plain, "i"), "\xe2\x86\x92 i\n");
}

}  // namespace
}  // namespace qv::display
