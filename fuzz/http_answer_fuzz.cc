// The local server's answer as the local exchange reads it: Beast's
// response_parser<buffer_body> with a 64 KiB header limit, interim 1xx
// answers skipped, the body cut at kLocalBodyLimit bytes and gzip decoded by
// GzipDecoder. The reading follows ReadFinalHeader and ReadBody of
// src/local/round_trip.cc step by step, with a stream over the input
// instead of a socket; keep the two in step.
//
// Input: one byte choosing how the bytes arrive (segment size), one byte of
// flags (bit 0: a HEAD request, bit 1: gzip asked for), then what the server
// sends. The answer must not depend on how the bytes were segmented.
#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "local/gzip_decoder.h"
#include "local/http.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Parser = http::response_parser<http::buffer_body>;

// As in round_trip.cc.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyChunk = 4096;

// A socket's reading side over fixed bytes: each read gets at most
// `segment` bytes, then the end of the stream.
class SegmentedStream {
 public:
  SegmentedStream(std::string_view bytes, std::size_t segment)
      : bytes_(bytes), segment_(segment) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers,
                        boost::system::error_code& ec) {
    if (bytes_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = net::buffer_copy(
        buffers, net::buffer(bytes_.data(), std::min(segment_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  const std::size_t segment_;
};

struct Answer {
  bool header_read = false;
  int status = 0;
  bool body_failed = false;  // only a corrupt gzip body fails
  std::string body;
  bool operator==(const Answer&) const = default;
};

bool SaysGzip(const Parser& parser) {
  const auto coding = parser.get()[http::field::content_encoding];
  return beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip");
}

// ReadFinalHeader: false when no final header could be read.
bool ReadFinalHeader(SegmentedStream& stream, beast::flat_buffer& buffer,
                     std::optional<Parser>& parser, bool head) {
  while (true) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    parser->skip(head);
    boost::system::error_code ec;
    http::read_header(stream, buffer, *parser, ec);
    if (ec) return false;
    const unsigned status = parser->get().result_int();
    if (status < 100) return false;
    if (status >= 200 || status == 101) return true;
  }
}

// ReadBody: false for a corrupt gzip body.
bool ReadBody(SegmentedStream& stream, beast::flat_buffer& buffer,
              Parser& parser, bool gzip, std::string& body) {
  std::optional<qv::local::GzipDecoder> decoder;
  std::string compressed;
  if (gzip) decoder.emplace();
  buffer.reserve(buffer.size() + kBodyChunk);
  while (!parser.is_done() && body.size() < qv::local::kLocalBodyLimit &&
         !(decoder && decoder->ignores_rest())) {
    std::size_t room = kBodyChunk;
    char* into = nullptr;
    const std::size_t before = body.size();
    if (decoder) {
      compressed.resize(kBodyChunk);
      into = compressed.data();
    } else {
      room = std::min(room, qv::local::kLocalBodyLimit - before);
      if (const auto left = parser.content_length_remaining())
        room = std::min<std::size_t>(room, std::max<std::uint64_t>(*left, 1));
      body.resize(before + room);
      into = body.data() + before;
    }
    parser.get().body().data = into;
    parser.get().body().size = room;
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = room - parser.get().body().size;
    FUZZ_CHECK(got <= room);
    if (decoder) {
      const auto decoded = decoder->Decode({compressed.data(), got}, body,
                                           qv::local::kLocalBodyLimit);
      if (!decoded) return false;
      FUZZ_CHECK(*decoded <= got);
    } else {
      body.resize(before + got);
    }
    if (ec) return true;
  }
  if (decoder && parser.is_done() && !decoder->finished() &&
      body.size() < qv::local::kLocalBodyLimit) {
    return false;
  }
  return true;
}

Answer Read(std::string_view bytes, std::size_t segment, bool head,
            bool decode_gzip) {
  SegmentedStream stream(bytes, segment);
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  Answer answer;
  if (!ReadFinalHeader(stream, buffer, parser, head)) return answer;
  answer.header_read = true;
  answer.status = static_cast<int>(parser->get().result_int());
  const bool gzip = decode_gzip && SaysGzip(*parser);
  answer.body_failed = !ReadBody(stream, buffer, *parser, gzip, answer.body);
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
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2,
                               size - 2);

  const Answer answer = Read(bytes, segment, head, decode_gzip);
  FUZZ_CHECK(answer.body.size() <= qv::local::kLocalBodyLimit);
  if (answer.header_read) {
    FUZZ_CHECK(answer.status >= 100 && answer.status <= 999);
    // Interim answers are skipped; 101 ends the exchange as it is.
    FUZZ_CHECK(answer.status == 101 || answer.status >= 200);
    if (head || answer.status == 204 || answer.status == 304)
      FUZZ_CHECK(answer.body.empty());
  }
  // All bytes at once must read the same as the segments.
  FUZZ_CHECK(Read(bytes, bytes.size() + 1, head, decode_gzip) == answer);
  return 0;
}
