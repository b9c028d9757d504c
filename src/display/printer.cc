/*
 * Formats what a run shows on a terminal and writes it to standard output. Apart from Write, a
 * Printer method passes its values and the palette to a formatter, which returns the complete
 * text, and hands that to the sink in one call; WriteOut is the default sink. The formatters share
 * no state. In the banner and the event lines, texts given by the caller go through
 * WithoutControls before colour codes are put around them.
 */
#include "display/printer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>

#include "common/build_config.h"
#include "common/utf8.h"

namespace qv::display {
namespace {

// Both are in bytes: the 21 kept and three dots make 24, so they must change together.
constexpr std::size_t kLabelWidth = 24;
constexpr std::size_t kLabelKeep = 21;

// Counts characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  // A continuation byte has 10 as its top bits; any other byte starts a character, so the two
  // bytes C3 A9 count once.
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The code point of one valid UTF-8 sequence.
char32_t CodePointOf(std::string_view character) {
  // Goes through unsigned char because a plain char may be signed: C3 would otherwise widen to
  // FFFFFFC3.
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(character[i]));
  };
  // The length bits of the lead byte are masked off and each further byte adds six bits: C2 9B
  // gives 2 << 6 | 1B, which is 9B. The input must be one whole sequence, as the default case
  // reads four bytes unchecked.
  switch (character.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
             (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// Both ends belong to the range.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Unicode 15.0's format characters (general category Cf), which terminals
// draw as nothing or use to reorder text (bidirectional embeddings,
// overrides and isolates), and the line and paragraph separators (Zl, Zp),
// which some break lines at. Sorted; generated once from UnicodeData.txt.
constexpr CodePointRange kInvisibleRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// C0, DEL and C1 controls, format characters and line separators: what a
// network text could use to drive the terminal or hide from the reader.
bool IsControl(std::string_view character) {
  const char32_t c = CodePointOf(character);
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Finds the first range that starts after c, so only the one before it can hold c; this needs
  // the table sorted and without overlaps. For U+202E that is 2028 to 202E, a match; for U+2010 it
  // is 200B to 200F, which ends too early. The test against begin covers a c below the whole
  // table, which has no range before it.
  const auto* range = std::upper_bound(
      std::begin(kInvisibleRanges), std::end(kInvisibleRanges), c,
      [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return range != std::begin(kInvisibleRanges) && c <= std::prev(range)->last;
}

// Left-aligns `text` in `width` characters; a longer text is not cut.
std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counted in characters, because by bytes a two-byte é padded to 8 would get 6 spaces instead of
  // 7 and shift the next column.
  const std::size_t chars = CharCount(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The signature's verdict after the method: short, coloured by how bad it is.
std::string SignatureNote(const Palette& p, const SignatureVerdict& verdict) {
  using Kind = SignatureVerdict::Kind;
  const std::string scheme = WithoutControls(verdict.scheme);
  const std::string reason =
      verdict.reason.empty() ? "" : ": " + WithoutControls(verdict.reason);
  // kUnsigned leaves the switch for the last return, which shows neither scheme nor reason. A
  // valid verdict shows no reason either.
  switch (verdict.verdict) {
    case Kind::kValid:
      return fmt::format("  {}\u2713 {}{}", p.green, scheme, p.reset);
    case Kind::kInvalid:
      return fmt::format("  {}\u2717 {}{}{}", p.red, scheme, reason, p.reset);
    case Kind::kStale:
      return fmt::format("  {}\u2717 {}{}{}", p.yellow, scheme, reason,
                         p.reset);
    case Kind::kUnsigned:
      break;
  }
  return fmt::format("  {}unsigned{}", p.gray, p.reset);
}

std::string RuleLine(const Palette& p) {
  std::string rule;
  // Appended as a string because U+2500 takes three bytes in UTF-8 and does not fit a char.
  for (int i = 0; i < 70; ++i) rule += "\u2500";
  return fmt::format("{}{}{}\n", p.cyan, rule, p.reset);
}

}  // namespace

std::string WithoutControls(std::string_view text) {
  // Invalid bytes first, so that no stray byte can complete a control
  // sequence (a raw 0x9B is CSI to some terminals).
  const std::string valid = utf8::ToValid(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    // The text is valid by now, so each step covers one whole character and i stays on a character
    // boundary.
    const std::size_t length =
        utf8::ValidSequenceLength(std::string_view(valid).substr(i));
    const std::string_view character =
        std::string_view(valid).substr(i, length);
    out += IsControl(character) ? utf8::kReplacement : character;
    i += length;
  }
  return out;
}

ClockTime ClockTime::Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a tm of our own rather than the shared one localtime returns, as several threads may
  // print at once.
  localtime_r(&now, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

std::string EventLabel(std::string_view event_type) {
  if (event_type.size() <= kLabelWidth) return std::string(event_type);
  // Byte 21 is the first one dropped. If a three-byte character fills bytes 20 to 22, the loop
  // goes back to 20 and the label is 20 bytes and the dots. The size check above keeps the index
  // in range.
  std::size_t keep = kLabelKeep;
  // Back off to the start of the character that byte `keep` belongs to.
  while (keep > 0 &&
         (static_cast<unsigned char>(event_type[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(event_type.substr(0, keep)) + "...";
}

std::string FormatBanner(const Palette& p, std::string_view tunnel_url,
                         int port, bool anonymous, bool localhost_down,
                         std::string_view inspect_url,
                         const LocalServerNames& local) {
  // URL and address fall back to localhost separately, each when its own text is empty.
  const std::string local_url =
      local.url.empty() ? fmt::format("http://localhost:{}", port)
                        : WithoutControls(local.url);
  const std::string local_address =
      local.address.empty() ? fmt::format("localhost:{}", port)
                            : WithoutControls(local.address);
  const std::string rule = RuleLine(p);
  std::string out = "\n" + rule;
  out += fmt::format("{}{}  Quorvanel{}\n", p.bold, p.cyan, p.reset);
  out += fmt::format("{}  Webhook tunnel active{}\n", p.gray, p.reset);
  out += "\n";
  out += fmt::format("  {}Forwarding{}  {}{}{}\n", p.gray, p.reset, p.cyan,
                     WithoutControls(tunnel_url), p.reset);
  out += fmt::format("  {}To{}          {}{}{}\n", p.gray, p.reset, p.white,
                     local_url, p.reset);
  if (local.tls_unchecked) {
    out += fmt::format(
        "  {}\u26a0  TLS certificate not checked (--local-insecure): anyone "
        "on the path to {} can read and change the events{}\n",
        p.yellow, local_address, p.reset);
  }
  if (!inspect_url.empty()) {
    out += fmt::format("  {}Inspect{}     {}{}{}\n", p.gray, p.reset, p.cyan,
                       WithoutControls(inspect_url), p.reset);
  }
  out += "\n";
  if (anonymous) {
    out += fmt::format(
        "  {}\u26a0  Anonymous session \u2014 sign up free for a permanent "
        "URL: {}https://{}/register{}\n",
        p.yellow, p.cyan, build_config::kWebHost, p.reset);
  } else {
    out += fmt::format("  {}\u2713  Authenticated \u2014 permanent URL{}\n",
                       p.green, p.reset);
    out += fmt::format("  {}   Events visible at {}/events{}\n", p.gray,
                       build_config::kWebHost, p.reset);
  }
  out += "\n";
  out += fmt::format("  {}By using this tool you agree to {}/terms{}\n", p.gray,
                     build_config::kWebHost, p.reset);
  out += "\n";
  out += fmt::format("  {}Press Ctrl+C to stop{}\n", p.gray, p.reset);
  out += "\n";
  // The widths 12, 25, 8 and 6 repeat those in FormatEvent; change them together, or the headings
  // no longer stand over their columns.
  out += fmt::format("{}{:<12} {:<25} {:<8} {:<6} {}{}\n", p.gray, "TIME",
                     "EVENT TYPE", "STATUS", "MS", "METHOD", p.reset);
  out += rule;
  if (localhost_down) {
    out += fmt::format(
        "  {}\u26a0  {} is not responding \u2014 start your server "
        "and events will forward automatically{}\n",
        p.yellow, local_address, p.reset);
  }
  return out;
}

std::string FormatEvent(const Palette& p, ClockTime time,
                        std::string_view event_type, std::string_view method,
                        int status_code, std::int64_t latency_ms,
                        std::string_view note,
                        const std::optional<SignatureVerdict>& signature) {
  // For example, 204 is green, 302 yellow, 404 and 502 red.
  const std::string_view status_color = status_code < 300   ? p.green
                                        : status_code < 400 ? p.yellow
                                                            : p.red;
  const std::string clock =
      fmt::format("{:02}:{:02}:{:02}", time.hours, time.minutes, time.seconds);
  // Controls are replaced before EventLabel cuts, since a replacement can lengthen the text and
  // the cut relies on valid UTF-8. PadRight gets its text without colour codes, which would count
  // as width. A latency of more than six digits is not cut and pushes the rest to the right.
  std::string out = fmt::format(
      "{}{}{} {} {}{}{} {:<6} {}{}{}", p.gray, PadRight(clock, 12), p.reset,
      PadRight(EventLabel(WithoutControls(event_type)), 25), status_color,
      PadRight(std::to_string(status_code), 8), p.reset, latency_ms, p.gray,
      WithoutControls(method), p.reset);
  if (signature) out += SignatureNote(p, *signature);
  if (!note.empty())
    out += fmt::format("  {}{}{}", p.red, WithoutControls(note), p.reset);
  out += '\n';
  return out;
}

std::string FormatError(const Palette& p, std::string_view msg) {
  return fmt::format("\n{}\u2717 {}{}\n\n", p.red, WithoutControls(msg),
                     p.reset);
}

std::string FormatInfo(const Palette& p, std::string_view msg) {
  return fmt::format("{}\u2192 {}{}\n", p.gray, msg, p.reset);
}

std::string FormatDisconnected(const Palette& p) {
  return fmt::format("\n{}  Tunnel disconnected. Reconnecting...{}\n", p.yellow,
                     p.reset);
}

void WriteOut(std::string_view text) {
  // A write may take only part of the text: of 100 bytes with 60 written, the other 40 go in the
  // next round. An empty text makes no call at all.
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // Interrupted before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest; returning on 0 as well keeps the loop from spinning without
    // progress.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Printer::Banner(std::string_view tunnel_url, int port, bool anonymous,
                     bool localhost_down, std::string_view inspect_url,
                     const LocalServerNames& local) const {
  sink_(FormatBanner(palette_, tunnel_url, port, anonymous, localhost_down,
                     inspect_url, local));
}

void Printer::Event(std::string_view event_type, std::string_view method,
                    int status_code, std::int64_t latency_ms,
                    std::string_view note,
                    const std::optional<SignatureVerdict>& signature) const {
  // The time shown is that of printing, not one carried by the event.
  sink_(FormatEvent(palette_, ClockTime::Now(), event_type, method, status_code,
                    latency_ms, note, signature));
}

void Printer::Error(std::string_view msg) const {
  sink_(FormatError(palette_, msg));
}

void Printer::Info(std::string_view msg) const {
  sink_(FormatInfo(palette_, msg));
}

void Printer::Disconnected() const { sink_(FormatDisconnected(palette_)); }

void Printer::Write(std::string_view text) const { sink_(text); }

}  // namespace qv::display
