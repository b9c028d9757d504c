// The local server's answer as the local exchange reads it: the product's
// AnswerReader (Beast's parser with a 64 KiB header limit, interim 1xx
// answers skipped, the body cut at kLocalBodyLimit bytes and gzip decoded,
// everything one answer may make the client read bounded), fed as a socket
// would feed it.
//
// Input: one byte choosing how the bytes arrive (segment size), one byte of
// flags (bit 0: a HEAD request, bit 1: gzip asked for), then what the server
// sends. The answer must not depend on how the bytes were segmented.
#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "local/internal/answer_reader.h"
#include "local/http.h"

namespace {

using qv::local::AnswerReader;

struct Answer {
  bool header_read = false;
  int status = 0;
  bool body_failed = false;  // only a corrupt gzip body fails
  std::string body;
  bool operator==(const Answer&) const = default;
};

// Hands `bytes` to a reader at most `segment` at a time, then the end of the
// stream, as RoundTrip does with what the socket gives.
Answer Read(std::string_view bytes, std::size_t segment, bool head,
            bool decode_gzip, bool keep_fields) {
  AnswerReader reader(head, decode_gzip, keep_fields);
  AnswerReader::Step step = AnswerReader::Step::kMore;
  const std::size_t most_reads = bytes.size() + 2;
  std::size_t reads = 0;
  while (step == AnswerReader::Step::kMore) {
    // Every read but the last takes at least one byte.
    FUZZ_CHECK(++reads <= most_reads);
    const std::span<char> space = reader.Space();
    if (space.empty()) {
      step = reader.Failed(boost::beast::http::error::buffer_overflow);
    } else if (bytes.empty()) {
      step = reader.Ended();
    } else {
      const std::size_t n = std::min({segment, space.size(), bytes.size()});
      std::memcpy(space.data(), bytes.data(), n);
      bytes.remove_prefix(n);
      step = reader.Received(n);
    }
  }
  Answer answer;
  if (step == AnswerReader::Step::kFailed) {
    answer.body_failed = !reader.failed_in_header();
    answer.header_read = answer.body_failed;
    FUZZ_CHECK(!reader.failure().message().empty());
    return answer;
  }
  answer.header_read = true;
  answer.status = reader.answer().status_code;
  answer.body = reader.answer().body;
  // The fields are kept only when asked for, and never more than the
  // header's bound lets in.
  std::size_t field_bytes = 0;
  for (const auto& [name, value] : reader.answer().fields)
    field_bytes += name.size() + value.size();
  FUZZ_CHECK(keep_fields || reader.answer().fields.empty());
  FUZZ_CHECK(field_bytes <= 64 * 1024);
  // Kept for another request only when read whole: never after a 101.
  if (reader.answer().reusable) FUZZ_CHECK(answer.status >= 200);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::array<std::size_t, 8> kSegments = {
      1, 2, 3, 7, 64, 1000, 4096, 100000};
  const std::size_t segment = kSegments[data[0] % kSegments.size()];
  const bool head = data[1] & 1;
  const bool decode_gzip = data[1] & 2;
  const bool keep_fields = data[1] & 4;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2,
                               size - 2);

  const Answer answer = Read(bytes, segment, head, decode_gzip, keep_fields);
  FUZZ_CHECK(answer.body.size() <= qv::local::kLocalBodyLimit);
  if (answer.header_read && !answer.body_failed) {
    FUZZ_CHECK(answer.status >= 100 && answer.status <= 999);
    // Interim answers are skipped; 101 ends the exchange as it is.
    FUZZ_CHECK(answer.status == 101 || answer.status >= 200);
    if (head || answer.status == 204 || answer.status == 304)
      FUZZ_CHECK(answer.body.empty());
  }
  // All bytes at once must read the same as the segments, whether the
  // fields are kept or not.
  FUZZ_CHECK(Read(bytes, bytes.size() + 1, head, decode_gzip, !keep_fields) ==
             answer);
  return 0;
}
