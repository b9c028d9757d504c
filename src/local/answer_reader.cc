#include "local/internal/answer_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "local/internal/gzip_decoder.h"
#include "local/http.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Parser = http::response_parser<http::buffer_body>;

// Generous for a development server's answer header (cookies and all).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What one answer may make the client read in all, whatever its framing:
// the status line, the header, chunk sizes and extensions, trailers and the
// body bytes up to kLocalBodyLimit. The parser bounds the header alone and
// neither chunk extensions nor trailers; this bounds everything, so a
// server's answer never holds more memory than this.
constexpr std::size_t kAnswerReadLimit = 64 * 1024 + kLocalBodyLimit;
// A read takes at least this much room, and at most kMaxRead: the buffer
// grows with what an answer holds, not ahead of it.
constexpr std::size_t kMinRead = 1024;
constexpr std::size_t kMaxRead = 64 * 1024;
// Compressed body bytes are decoded this many at a time at most.
constexpr std::size_t kGzipChunk = 4096;

// The description of a failure to read the answer's header.
std::string HeaderFailureCause(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == net::error::eof)
    return "connection closed before an answer";
  if (ec == http::error::partial_message)
    return "connection closed in the middle of the answer";
  if (ec == beast::error::timeout) return "timed out";
  if (ec.category() ==
      http::make_error_code(http::error::bad_status).category())
    return "malformed answer: " + ec.message();
  return ec.message();
}

bool SaysGzip(const Parser& parser) {
  const auto coding = parser.get()[http::field::content_encoding];
  return beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip");
}

}  // namespace

class AnswerReader::Parse {
 public:
  explicit Parse(bool head, bool decode_gzip)
      : head_(head), decode_gzip_(decode_gzip) {
    Reset();
  }

  // A parser for the next answer's header.
  void Reset() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // reading stops at our own limit
    parser_->skip(head_);
  }

  Parser& parser() { return *parser_; }
  bool in_body = false;
  bool decode_gzip() const { return decode_gzip_; }
  std::optional<GzipDecoder> decoder;
  std::string compressed;

 private:
  std::optional<Parser> parser_;
  const bool head_;
  const bool decode_gzip_;
};

AnswerReader::AnswerReader(bool head, bool decode_gzip, bool keep_fields)
    : parse_(std::make_unique<Parse>(head, decode_gzip)),
      keep_fields_(keep_fields) {}

AnswerReader::~AnswerReader() = default;

std::span<char> AnswerReader::Space() {
  const std::size_t left = kAnswerReadLimit - received_;
  if (left == 0) return {};
  buffer_.erase(0, start_);
  filled_ -= start_;
  start_ = 0;
  const std::size_t room =
      std::min({left, std::max(kMinRead, filled_), kMaxRead});
  buffer_.resize(filled_ + room);
  return {buffer_.data() + filled_, room};
}

AnswerReader::Step AnswerReader::Received(std::size_t bytes) {
  filled_ += bytes;
  received_ += bytes;
  return Advance();
}

AnswerReader::Step AnswerReader::Ended() {
  Parser& parser = parse_->parser();
  boost::system::error_code ec = http::error::end_of_stream;
  if (parser.got_some()) {
    ec = {};
    parser.put_eof(ec);
  }
  if (!parse_->in_body)
    return FailHeader(ec ? ec : http::error::partial_message);
  // A body that runs until the connection closes ends here.
  return ec ? Finish(/*whole=*/false) : Advance();
}

AnswerReader::Step AnswerReader::Failed(const boost::system::error_code& ec) {
  if (!parse_->in_body) return FailHeader(ec);
  return Finish(/*whole=*/false);  // what was read is kept
}

AnswerReader::Step AnswerReader::FailHeader(
    const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    failure_ = Error::Coded(Errc::kTimedOut, "timed out");
  } else {
    failure_ = Error::Failure(HeaderFailureCause(ec));
    failure_.code = ec;
  }
  failed_in_header_ = true;
  return Step::kFailed;
}

AnswerReader::Step AnswerReader::Advance() {
  while (!parse_->in_body) {
    Parser& parser = parse_->parser();
    boost::system::error_code ec;
    start_ +=
        parser.put(net::buffer(buffer_.data() + start_, filled_ - start_), ec);
    if (ec == http::error::need_more) return Step::kMore;
    // Beast takes any three digits; below 100 is no HTTP status, and none
    // the relay could answer with.
    if (!ec && parser.get().result_int() < 100)
      ec = http::make_error_code(http::error::bad_status);
    if (ec) return FailHeader(ec);
    const unsigned status = parser.get().result_int();
    if (status < 200 && status != 101) {
      parse_->Reset();  // an interim answer
      continue;
    }
    answer_.headers_at = std::chrono::steady_clock::now();
    answer_.status_code = static_cast<int>(status);
    answer_.location = parser.get()[http::field::location];
    if (keep_fields_) {
      for (const auto& field : parser.get())
        answer_.fields.emplace_back(field.name_string(), field.value());
    }
    if (parse_->decode_gzip() && SaysGzip(parser)) parse_->decoder.emplace();
    parse_->in_body = true;
  }
  return ReadBody();
}

// Takes the body into answer_.body up to kLocalBodyLimit bytes, from what is
// in the buffer.
AnswerReader::Step AnswerReader::ReadBody() {
  Parser& parser = parse_->parser();
  std::string& body = answer_.body;
  auto& decoder = parse_->decoder;
  while (!parser.is_done() && body.size() < kLocalBodyLimit &&
         !(decoder && decoder->ignores_rest())) {
    if (start_ == filled_) return Step::kMore;
    // Room for what the buffer holds, no more than the body still needs.
    std::size_t room = filled_ - start_;
    if (const auto left = parser.content_length_remaining())
      room = std::min<std::size_t>(room, std::max<std::uint64_t>(*left, 1));
    char* into = nullptr;
    const std::size_t before = body.size();
    if (decoder) {
      room = std::min(room, kGzipChunk);
      parse_->compressed.resize(room);
      into = parse_->compressed.data();
    } else {
      room = std::min(room, kLocalBodyLimit - before);
      body.resize(before + room);
      into = body.data() + before;
    }
    parser.get().body().data = into;
    parser.get().body().size = room;
    boost::system::error_code ec;
    start_ +=
        parser.put(net::buffer(buffer_.data() + start_, filled_ - start_), ec);
    const std::size_t got = room - parser.get().body().size;
    if (decoder) {
      const auto decoded = decoder->Decode({parse_->compressed.data(), got},
                                           body, kLocalBodyLimit);
      if (!decoded) {
        failure_ = decoded.error();
        return Step::kFailed;
      }
    } else {
      body.resize(before + got);
    }
    if (ec == http::error::need_more) return Step::kMore;
    if (ec && ec != http::error::need_buffer)
      return Finish(/*whole=*/false);  // what was read is kept
  }
  return Finish(/*whole=*/true);
}

// Ends the answer: `whole` when reading stopped by the answer's own end or
// the limit, rather than by a failure.
AnswerReader::Step AnswerReader::Finish(bool whole) {
  Parser& parser = parse_->parser();
  const auto& decoder = parse_->decoder;
  if (whole && decoder && parser.is_done() && !decoder->finished() &&
      answer_.body.size() < kLocalBodyLimit) {
    failure_ =
        Error::Failure("corrupt gzip body", "the gzip stream ends early");
    return Step::kFailed;
  }
  // Kept only in a known state: the answer read whole and nothing after it.
  // A 101 switched protocols; a body cut short or a failed read leaves the
  // rest of the answer on the connection.
  answer_.reusable = answer_.status_code >= 200 && parser.is_done() &&
                     parser.keep_alive() && start_ == filled_;
  return Step::kDone;
}

}  // namespace qv::local
