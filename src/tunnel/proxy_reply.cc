/*
 * Checks the replies a proxy sends while a connection through it is being opened, for both HTTP
 * CONNECT and SOCKS5. The functions read no socket and keep no state: the caller hands over bytes
 * already received. For CONNECT, ConnectReplyHeaderEnd finds where the header stops, and
 * ParseConnectReply takes exactly that much. For SOCKS5, the method choice comes first, then the
 * authentication status if a password was chosen, then the connect reply, whose result tells how
 * many bytes are left to read.
 */
#include "tunnel/internal/proxy_reply.h"

#include <string>

#include "common/hex.h"
#include "common/http_token.h"

namespace qv::tunnel {
namespace {

constexpr std::string_view kEmptyLine = "\r\n\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A control character other than horizontal tab; never part of a line.
bool IsControl(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters.
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

bool HasControl(std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

// The status line as it may be shown: short, printable ASCII only.
std::string Quoted(std::string_view line) {
  constexpr std::size_t kShown = 80;
  std::string out = "\"";
  for (const char c : line.substr(0, kShown)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += u < 0x20 || u >= 0x7F ? '?' : c;
  }
  if (line.size() > kShown) out += "...";
  out += '"';
  return out;
}

// "HTTP/1.1 200" or "HTTP/1.1 200 reason": the status code, or -1.
int StatusOf(std::string_view line) {
  constexpr std::string_view kVersion = "HTTP/1.";
  // The length test must come first, since the indexing below reaches line[11]. The prefix fills 0
  // to 6, the minor version digit is at 7, a space at 8 and the code at 9 to 11.
  if (line.size() < 12 || line.substr(0, kVersion.size()) != kVersion ||
      !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) ||
      !IsDigit(line[10]) || !IsDigit(line[11])) {
    return -1;
  }
  // A bare code with no reason passes, but "HTTP/1.1 2000" fails because index 12 is not a space.
  if (line.size() > 12 && (line[12] != ' ' || HasControl(line.substr(13))))
    return -1;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// "name: value" with a token as name and no control character in the value.
bool IsFieldLine(std::string_view line) {
  // Only the first colon splits the line, so the value may hold more of them.
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos &&
         IsHttpToken(line.substr(0, colon)) &&
         !HasControl(line.substr(colon + 1));
}

std::string Hex(std::uint8_t byte) {
  std::string out = "0x";
  hex::AppendByte(out, byte, hex::Case::kLower);
  return out;
}

// RFC 1928 §6 reply codes.
std::string_view Socks5ReplyMeaning(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::Failure(std::move(text)));
}

}  // namespace

// Counts the empty line in: "HTTP/1.1 200 OK" followed by it gives 15 + 4 = 19. The result is npos
// until the empty line has arrived.
std::size_t ConnectReplyHeaderEnd(std::string_view received) {
  const std::size_t at = received.find(kEmptyLine);
  return at == std::string_view::npos ? at : at + kEmptyLine.size();
}

Result<int> ParseConnectReply(std::string_view header) {
  // Refuses a header without its empty line and also one with bytes after it. Past this point a
  // CRLF is sure to be found and the size arithmetic below cannot wrap.
  if (ConnectReplyHeaderEnd(header) != header.size())
    return Fail("incomplete reply header");
  const std::size_t line_end = header.find("\r\n");
  const std::string_view status_line = header.substr(0, line_end);
  const int status = StatusOf(status_line);
  if (status < 0) return Fail("malformed status line " + Quoted(status_line));
  if (status < 200 || status > 299)
    return Fail("proxy answered " + Quoted(status_line));
  // The field lines, each ended by CRLF; the last CRLF is the empty line.
  std::string_view fields =
      header.substr(line_end + 2, header.size() - line_end - 4);
  // With no fields, the 19-byte header above gives 19 - 15 - 4 = 0, so the loop is skipped.
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    if (end == std::string_view::npos || !IsFieldLine(fields.substr(0, end)))
      return Fail("malformed header field in the proxy's reply");
    fields.remove_prefix(end + 2);
  }
  return status;
}

Result<Socks5Auth> CheckSocks5MethodChoice(
    std::span<const std::uint8_t, 2> reply, bool offered_password) {
  if (reply[0] != 5)
    return Fail("not a SOCKS5 proxy (reply version " +
                std::to_string(reply[0]) + ")");
  // No authentication is accepted even when a password was offered.
  if (reply[1] == 0x00) return Socks5Auth::kNone;
  if (reply[1] == 0x02 && offered_password) return Socks5Auth::kPassword;
  if (reply[1] == 0xFF) return Fail("no acceptable authentication method");
  return Fail("proxy chose authentication method " + Hex(reply[1]) +
              ", which was not offered");
}

Result<void> CheckSocks5AuthStatus(std::span<const std::uint8_t, 2> reply) {
  // This exchange carries its own version number, 1, not the 5 of the other replies.
  if (reply[0] != 1)
    return Fail("malformed authentication reply (version " +
                std::to_string(reply[0]) + ")");
  if (reply[1] != 0) return Fail("authentication failed");
  return {};
}

// On success, returns how many bytes of the reply follow the five in `head`: the rest of the bound
// address and a two-byte port. They must be consumed before tunnel data starts.
Result<std::size_t> CheckSocks5ConnectReply(
    std::span<const std::uint8_t, 5> head) {
  if (head[0] != 5)
    return Fail("malformed connect reply (version " + std::to_string(head[0]) +
                ")");
  // Tested before the reserved byte and address type, so that a refusal is reported as such
  // whatever those hold.
  if (head[1] != 0) {
    return Fail("connect failed: " + std::string(Socks5ReplyMeaning(head[1])) +
                " (" + Hex(head[1]) + ")");
  }
  if (head[2] != 0)
    return Fail("malformed connect reply (reserved byte " + Hex(head[2]) + ")");
  // head[4] is the first byte of the bound address; for a domain, its length.
  switch (head[3]) {
    case 0x01:
      // One of the four IPv4 bytes is already in head[4], which leaves three.
      return std::size_t{3 + 2};
    case 0x03:
      // The length byte is not part of the name, so a name of 11 bytes leaves 11 + 2 = 13.
      return std::size_t{head[4]} + 2;
    case 0x04:
      return std::size_t{15 + 2};
    default:
      return Fail("malformed connect reply (address type " + Hex(head[3]) +
                  ")");
  }
}

}  // namespace qv::tunnel
