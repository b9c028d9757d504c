#include "tunnel/http_round_trip.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "tunnel/gzip_decoder.h"
#include "tunnel/local_http.h"

namespace qv::tunnel {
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
                         bool before_answer) {
  return {{std::move(context), std::move(cause), std::error_code(ec)},
          before_answer};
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

// Reads the body into `answer.body` up to kLocalBodyLimit bytes. A failed or
// stalled read ends it with what was read; a corrupt gzip body fails.
net::awaitable<Result<void>> ReadBody(beast::tcp_stream& stream,
                                      beast::flat_buffer& buffer,
                                      Parser& parser, bool gzip,
                                      RoundTripAnswer& answer) {
  std::string& body = answer.body;
  std::optional<GzipDecoder> decoder;
  std::string compressed;
  if (gzip) decoder.emplace();
  buffer.reserve(buffer.size() + kBodyChunk);
  while (!parser.is_done() && body.size() < kLocalBodyLimit &&
         !(decoder && decoder->finished())) {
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
    auto ec =
        std::get<0>(co_await http::async_read(stream, buffer, parser, kAwait));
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

// The request line and header fields as the bytes sent. Beast's serializer
// hands the socket a few buffers per field and walks them again after every
// partial write: tens of thousands of fields then cost seconds of the event
// loop. One block costs one pass.
std::string HeaderBlock(const LocalHttpRequest& request) {
  std::string head;
  head.reserve(64 + request.target().size());
  head += request.method_string();
  head += ' ';
  head += request.target();
  head += " HTTP/";
  head += static_cast<char>('0' + request.version() / 10);
  head += '.';
  head += static_cast<char>('0' + request.version() % 10);
  head += "\r\n";
  for (const auto& field : request) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

net::awaitable<Outcome> RoundTrip(
    LocalConnection& connection, const LocalHttpRequest& request,
    bool decode_gzip, std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream& stream = connection.stream;
  stream.expires_at(deadline);
  const std::string header = HeaderBlock(request);
  const std::array<net::const_buffer, 2> bytes{net::buffer(header),
                                               net::buffer(request.body())};
  if (const auto ec =
          std::get<0>(co_await net::async_write(stream, bytes, kAwait))) {
    co_return std::unexpected(Failure(
        "sending the request to " + Where(connection),
        ec == beast::error::timeout ? "timed out" : ec.message(), ec, true));
  }

  // The header, after any interim 1xx answers (101 ends the exchange as it
  // is: no upgrade was asked for).
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  const bool head = request.method() == http::verb::head;
  bool interim_seen = false;
  while (true) {
    Reset(parser, head);
    auto ec = std::get<0>(
        co_await http::async_read_header(stream, buffer, *parser, kAwait));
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
                  HeaderFailureCause(ec), ec, before_answer));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    interim_seen = true;
  }

  RoundTripAnswer answer;
  answer.headers_at = std::chrono::steady_clock::now();
  answer.status_code = static_cast<int>(parser->get().result_int());
  answer.location = parser->get()[http::field::location];
  const bool gzip = decode_gzip && SaysGzip(*parser);
  const auto body = co_await ReadBody(stream, buffer, *parser, gzip, answer);
  if (!body) {
    co_return std::unexpected(RoundTripFailure{
        Wrap("reading the answer from " + Where(connection), body.error()),
        false});
  }
  answer.reusable =
      parser->is_done() && parser->keep_alive() && buffer.size() == 0;
  stream.expires_never();
  co_return answer;
}

}  // namespace qv::tunnel
