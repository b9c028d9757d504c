/*
 * Finds message boundaries in bytes the caller has gathered, keeping no state between calls. A
 * caller first waits for HeaderBlockLength to give a length, then passes that much of the data to
 * the other two.
 */
#include "harness/http_framing.h"

#include <strings.h>

#include <charconv>

namespace qv::bench {

std::optional<std::size_t> HeaderBlockLength(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

std::size_t ContentLength(std::string_view header_block) {
  constexpr std::string_view kName = "content-length:";
  std::size_t line = header_block.find("\r\n");
  // Starting at the first line break skips the request or status line; the break that closes the
  // block ends the loop.
  while (line != std::string_view::npos && line + 2 < header_block.size()) {
    const std::size_t start = line + 2;
    const std::size_t next = header_block.find("\r\n", start);
    const std::string_view field = header_block.substr(
        start,
        next == std::string_view::npos ? std::string_view::npos : next - start);
    // The size test also keeps strncasecmp from reading past the view.
    if (field.size() > kName.size() &&
        strncasecmp(field.data(), kName.data(), kName.size()) == 0) {
      std::string_view value = field.substr(kName.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::size_t length = 0;
      // Leaves `length` at 0 if no number can be read.
      std::from_chars(value.data(), value.data() + value.size(), length);
      return length;
    }
    line = next;
  }
  return 0;
}

int StatusCode(std::string_view header_block) {
  // "HTTP/1.1 200 OK"
  if (header_block.size() < 12 || !header_block.starts_with("HTTP/")) return 0;
  const std::size_t space = header_block.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  // In "HTTP/1.1 200 OK" the space is at 8, so characters 9 to 11 are read.
  std::from_chars(header_block.data() + space + 1,
                  header_block.data() + space + 4, code);
  return code;
}

}  // namespace qv::bench
