#include "local/round_trip.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "local/gzip_decoder.h"
#include "local/http.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Parser = http::response_parser<http::buffer_body>;
using Outcome = std::expected<RoundTripAnswer, RoundTripFailure>;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Generous for a development server's answer header (cookies and all).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Body bytes are read this many at a time; only while a body is read.
constexpr std::size_t kBodyChunk = 4096;

std::string Where(const LocalConnection& connection) {
  return "localhost:" + std::to_string(connection.port);
}

RoundTripFailure Failure(std::string context, std::string cause,
                         const boost::system::error_code& ec,
                         bool before_answer, bool may_resend) {
  return {{std::move(context), std::move(cause), std::error_code(ec)},
          before_answer,
          may_resend};
}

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

// A parser for the next answer's header.
void Reset(std::optional<Parser>& parser, bool head) {
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);  // reading stops at our own limit
  parser->skip(head);
}

// What one answer may make the client read in all, whatever its framing:
// the status line, the header, chunk sizes and extensions, trailers and the
// body bytes up to kLocalBodyLimit. The parser bounds the header alone and
// neither chunk extensions nor trailers; this bounds everything, so a
// server's answer never holds more memory than this.
constexpr std::size_t kAnswerReadLimit = 64 * 1024 + kLocalBodyLimit;

// Reads from `stream` into `buffer` and parses, one read at a time, never
// past what is left of the answer's budget: once it is used up, a read fails
// with http::error::buffer_overflow instead of taking more bytes.
class BoundedReader {
 public:
  BoundedReader(beast::tcp_stream& stream, beast::flat_buffer& buffer)
      : stream_(stream), buffer_(buffer) {}

  net::awaitable<boost::system::error_code> ReadSome(Parser& parser) {
    const std::size_t held = buffer_.size();
    buffer_.max_size(held + left_);
    const auto [ec, parsed] =
        co_await http::async_read_some(stream_, buffer_, parser, kAwait);
    // What arrived: what the parser took plus what it left in the buffer.
    left_ -= std::min(left_, parsed + buffer_.size() - held);
    co_return ec;
  }

  net::awaitable<boost::system::error_code> ReadHeader(Parser& parser) {
    while (!parser.is_header_done()) {
      if (const auto ec = co_await ReadSome(parser)) co_return ec;
    }
    co_return boost::system::error_code{};
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  std::size_t left_ = kAnswerReadLimit;
};

// Reads the body into `answer.body` up to kLocalBodyLimit bytes. A failed or
// stalled read ends it with what was read; a corrupt gzip body fails.
net::awaitable<Result<void>> ReadBody(BoundedReader& reader, Parser& parser,
                                      bool gzip, RoundTripAnswer& answer) {
  std::string& body = answer.body;
  std::optional<GzipDecoder> decoder;
  std::string compressed;
  if (gzip) decoder.emplace();
  while (!parser.is_done() && body.size() < kLocalBodyLimit &&
         !(decoder && decoder->ignores_rest())) {
    std::size_t room = kBodyChunk;
    char* into = nullptr;
    const std::size_t before = body.size();
    if (decoder) {
      compressed.resize(kBodyChunk);
      into = compressed.data();
    } else {
      room = std::min(room, kLocalBodyLimit - before);
      if (const auto left = parser.content_length_remaining())
        room = std::min<std::size_t>(room, std::max<std::uint64_t>(*left, 1));
      body.resize(before + room);
      into = body.data() + before;
    }
    parser.get().body().data = into;
    parser.get().body().size = room;
    auto ec = co_await reader.ReadSome(parser);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = room - parser.get().body().size;
    if (decoder) {
      const auto decoded =
          decoder->Decode({compressed.data(), got}, body, kLocalBodyLimit);
      if (!decoded) co_return std::unexpected(decoded.error());
    } else {
      body.resize(before + got);
    }
    if (ec) co_return Result<void>{};  // what was read is kept
  }
  if (decoder && parser.is_done() && !decoder->finished() &&
      body.size() < kLocalBodyLimit) {
    co_return std::unexpected(
        Error{"corrupt gzip body", "the gzip stream ends early"});
  }
  co_return Result<void>{};
}

}  // namespace

net::awaitable<Outcome> RoundTrip(
    LocalConnection& connection, const LocalRequest& request,
    std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream& stream = connection.stream;
  stream.expires_at(deadline);
  const std::string header = HeaderBlock(request);
  const std::array<net::const_buffer, 2> bytes{net::buffer(header),
                                               net::buffer(request.body)};
  const bool replayable = IsReplayable(request);
  if (const auto [ec, written] =
          co_await net::async_write(stream, bytes, kAwait);
      ec) {
    co_return std::unexpected(Failure(
        "sending the request to " + Where(connection),
        ec == beast::error::timeout ? "timed out" : ec.message(), ec,
        /*before_answer=*/true, /*may_resend=*/replayable || written == 0));
  }

  // The header, after any interim 1xx answers (101 ends the exchange as it
  // is: no upgrade was asked for).
  beast::flat_buffer buffer;
  BoundedReader reader(stream, buffer);
  std::optional<Parser> parser;
  const bool head = request.method == "HEAD";
  bool interim_seen = false;
  while (true) {
    Reset(parser, head);
    auto ec = co_await reader.ReadHeader(*parser);
    // Beast takes any three digits; below 100 is no HTTP status, and none
    // the relay could answer with.
    if (!ec && parser->get().result_int() < 100)
      ec = http::make_error_code(http::error::bad_status);
    if (ec) {
      // Nothing of an answer yet: the server may have closed a reused
      // connection just before.
      const bool before_answer =
          !interim_seen && buffer.size() == 0 && !parser->got_some();
      co_return std::unexpected(
          Failure("waiting for the answer from " + Where(connection),
                  HeaderFailureCause(ec), ec, before_answer, replayable));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    interim_seen = true;
  }

  RoundTripAnswer answer;
  answer.headers_at = std::chrono::steady_clock::now();
  answer.status_code = static_cast<int>(parser->get().result_int());
  answer.location = parser->get()[http::field::location];
  const bool gzip = request.accept_gzip && SaysGzip(*parser);
  const auto body = co_await ReadBody(reader, *parser, gzip, answer);
  if (!body) {
    co_return std::unexpected(RoundTripFailure{
        Wrap("reading the answer from " + Where(connection), body.error())});
  }
  // Kept only in a known state: the answer read whole and nothing after it.
  // A 101 switched protocols; a body cut short or a failed read leaves the
  // rest of the answer on the connection.
  answer.reusable = answer.status_code >= 200 && parser->is_done() &&
                    parser->keep_alive() && buffer.size() == 0;
  stream.expires_never();
  co_return answer;
}
}  // namespace qv::local
