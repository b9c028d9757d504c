// The proxies' replies: a CONNECT reply header and the three SOCKS5 replies,
// on any bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/internal/proxy_reply.h"

namespace {

// Failure texts reach the terminal: printable ASCII only, never empty.
void CheckFailureText(const qv::Error& error) {
  const std::string text = error.message();
  FUZZ_CHECK(!text.empty());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u < 0x7F);
  }
}

// Splits the input where ConnectReplyHeaderEnd says the header ends, then parses the header alone
// and, if bytes follow it, the whole input again.
void CheckConnectReply(std::string_view received) {
  const std::size_t end = qv::tunnel::ConnectReplyHeaderEnd(received);
  // Finding no end is right only if the input has no blank line at all, and such a partial header
  // must be refused.
  if (end == std::string_view::npos) {
    FUZZ_CHECK(received.find("\r\n\r\n") == std::string_view::npos);
    const auto partial = qv::tunnel::ParseConnectReply(received);
    FUZZ_CHECK(!partial);
    CheckFailureText(partial.error());
    return;
  }
  FUZZ_CHECK(end >= 4 && end <= received.size());
  const std::string_view header = received.substr(0, end);
  FUZZ_CHECK(header.substr(end - 4) == "\r\n\r\n");
  // The end is one past the first blank line: for "HTTP/1.1 200 OK\r\n\r\n" it is 19, and the
  // search finds 15.
  FUZZ_CHECK(header.find("\r\n\r\n") == end - 4);
  const auto status = qv::tunnel::ParseConnectReply(header);
  if (!status) {
    CheckFailureText(status.error());
    return;
  }
  FUZZ_CHECK(*status >= 200 && *status <= 299);
  FUZZ_CHECK(header.substr(0, 7) == "HTTP/1.");
  // "HTTP/1." takes offsets 0 to 6, the minor version 7 and a space 8, so the status digits start
  // at 9.
  FUZZ_CHECK(header.substr(9, 3) == std::to_string(*status));
  // No line of an accepted header holds a stray CR, LF or NUL.
  std::string_view lines = header.substr(0, end - 2);
  // Without the final CRLF, every line ends in exactly one CRLF, so the loop finishes on an empty
  // view.
  while (!lines.empty()) {
    const std::size_t line_end = lines.find("\r\n");
    FUZZ_CHECK(line_end != std::string_view::npos);
    FUZZ_CHECK(!qv::fuzz::HasFramingByte(lines.substr(0, line_end)));
    lines.remove_prefix(line_end + 2);
  }
  // Whatever follows the header is not part of it.
  if (received.size() > end) {
    FUZZ_CHECK(!qv::tunnel::ParseConnectReply(received));
  }
}

// The three checks read the same leading bytes, so inputs shorter than the longest reply, five
// bytes, are skipped.
void CheckSocks5Replies(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  const std::array<std::uint8_t, 2> two = {data[0], data[1]};
  const std::array<std::uint8_t, 5> five = {data[0], data[1], data[2], data[3],
                                            data[4]};
  for (const bool offered_password : {false, true}) {
    const auto choice =
        qv::tunnel::CheckSocks5MethodChoice(two, offered_password);
    if (choice) {
      FUZZ_CHECK(data[0] == 5);
      // A method that needs a password may be accepted only if one was offered.
      FUZZ_CHECK(offered_password || *choice == qv::tunnel::Socks5Auth::kNone);
    } else {
      CheckFailureText(choice.error());
    }
  }
  if (const auto auth = qv::tunnel::CheckSocks5AuthStatus(two); auth) {
    FUZZ_CHECK(data[0] == 1 && data[1] == 0);
  } else {
    CheckFailureText(auth.error());
  }
  if (const auto rest = qv::tunnel::CheckSocks5ConnectReply(five); rest) {
    FUZZ_CHECK(data[0] == 5 && data[1] == 0 && data[2] == 0);
    // The count is what remains after five bytes, the fifth being the first of the address: 4 + 2
    // - 1 = 5 for IPv4, 16 + 2 - 1 = 17 for IPv6. For a name the fifth byte is its length, so 9
    // leaves 11.
    FUZZ_CHECK(*rest == 5 || *rest == 17 ||
               (data[3] == 3 && *rest == std::size_t{data[4]} + 2));
  } else {
    CheckFailureText(rest.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  CheckConnectReply({reinterpret_cast<const char*>(data), size});
  CheckSocks5Replies(data, size);
  return 0;
}
