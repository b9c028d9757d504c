#include "local/internal/round_trip.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <string>

#include "common/await.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Outcome = std::expected<RoundTripAnswer, RoundTripFailure>;

std::string Where(const LocalConnection& connection) {
  return LocalHost(connection.port);
}

// Whether a read would find something (bytes, the end of the stream or an
// error) now. One non-blocking peek: a readiness wait alone could miss bytes
// that came before it started, as the loop's epoll is edge-triggered.
bool HasArrived(net::ip::tcp::socket& socket) {
  char byte = 0;
  const ssize_t got =
      ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads what has arrived into `reader`, without waiting; kMore once the
// socket has nothing more for now.
AnswerReader::Step ReadArrived(net::ip::tcp::socket& socket,
                               AnswerReader& reader) {
  while (true) {
    const std::span<char> space = reader.Space();
    if (space.empty()) return reader.Failed(http::error::buffer_overflow);
    boost::system::error_code ec;
    const std::size_t got = socket.read_some(net::buffer(space), ec);
    if (ec == net::error::would_block || ec == net::error::try_again)
      return AnswerReader::Step::kMore;
    const AnswerReader::Step step = ec == net::error::eof ? reader.Ended()
                                    : ec                  ? reader.Failed(ec)
                                         : reader.Received(got);
    if (step != AnswerReader::Step::kMore) return step;
  }
}

}  // namespace

net::awaitable<Outcome> RoundTrip(std::shared_ptr<LocalConnection> connection,
                                  const LocalRequest& request,
                                  Deadline& deadline) {
  net::ip::tcp::socket& socket = connection->socket;
  const bool replayable = IsReplayable(request);
  deadline.Guard(connection);
  {
    // The header block lives only while it is written.
    const std::string header = HeaderBlock(request);
    const std::array<net::const_buffer, 2> bytes{net::buffer(header),
                                                 net::buffer(request.body)};
    auto [ec, written] =
        deadline.expired()
            ? std::tuple(
                  boost::system::error_code(net::error::operation_aborted),
                  std::size_t{0})
            : co_await net::async_write(socket, bytes, kAwait);
    if (ec) {
      ec = deadline.Explain(ec);
      const std::string context =
          "sending the request to " + Where(*connection);
      co_return std::unexpected(RoundTripFailure{
          ec == beast::error::timeout
              ? Error::Coded(Errc::kTimedOut, context, "timed out")
              : Error::FromCode(context, ec),
          /*before_answer=*/true,
          /*may_resend=*/replayable || written == 0});
    }
  }

  // Made when the first bytes come: a server that takes its time costs the
  // exchange no buffer and no parser meanwhile.
  std::unique_ptr<AnswerReader> reader;
  AnswerReader::Step step = AnswerReader::Step::kMore;
  // Once a read found the socket empty, new bytes raise a readiness event.
  bool drained = !HasArrived(socket);
  while (step == AnswerReader::Step::kMore) {
    boost::system::error_code ec;
    if (deadline.expired()) {
      ec = net::error::operation_aborted;
    } else if (drained) {
      std::tie(ec) =
          co_await socket.async_wait(net::socket_base::wait_read, kAwait);
    }
    drained = true;
    if (!reader) {
      reader = std::make_unique<AnswerReader>(request.method == "HEAD",
                                              request.accept_gzip,
                                              request.keep_answer_fields);
    }
    step = ec ? reader->Failed(deadline.Explain(ec))
              : ReadArrived(socket, *reader);
  }
  deadline.Guard({});
  if (step == AnswerReader::Step::kFailed) {
    if (reader->failed_in_header()) {
      co_return std::unexpected(RoundTripFailure{
          Wrap("waiting for the answer from " + Where(*connection),
               reader->failure()),
          reader->before_answer(), replayable});
    }
    co_return std::unexpected(RoundTripFailure{Wrap(
        "reading the answer from " + Where(*connection), reader->failure())});
  }
  co_return std::move(reader->answer());
}

}  // namespace qv::local
