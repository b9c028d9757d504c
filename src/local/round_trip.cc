#include "local/internal/round_trip.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <string>
#include <string_view>
#include <tuple>

#include "common/await.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Outcome = std::expected<RoundTripAnswer, RoundTripFailure>;

const std::string& Where(const LocalConnection& connection) {
  return connection.origin->where;
}

// Whether a read would find something (bytes, the end of the stream or an
// error) now. One non-blocking peek: a readiness wait alone could miss bytes
// that came before it started, as the loop's epoll is edge-triggered.
bool HasArrived(LocalConnection& connection) {
  if (connection.tls && connection.tls->HasPending()) return true;
  char byte = 0;
  const ssize_t got = ::recv(connection.socket.native_handle(), &byte, 1,
                             MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// One read of what has arrived, plain or through TLS, without waiting.
std::size_t ReadSome(LocalConnection& connection, std::span<char> space,
                     boost::system::error_code& ec) {
  if (!connection.tls) return connection.socket.read_some(net::buffer(space), ec);
  const TlsLayer::Progress progress = connection.tls->Read(space);
  // A TLS read that wants to write (a key update) waits for the next bytes
  // like any other: the local server's answer brings them.
  ec = progress.want != TlsLayer::Want::kNothing
           ? boost::system::error_code(net::error::would_block)
           : progress.ec;
  return progress.bytes;
}

// Reads what has arrived into `reader`, without waiting; kMore once the
// socket has nothing more for now.
AnswerReader::Step ReadArrived(LocalConnection& connection,
                               AnswerReader& reader) {
  while (true) {
    const std::span<char> space = reader.Space();
    if (space.empty()) return reader.Failed(http::error::buffer_overflow);
    boost::system::error_code ec;
    const std::size_t got = ReadSome(connection, space, ec);
    if (ec == net::error::would_block || ec == net::error::try_again)
      return AnswerReader::Step::kMore;
    const AnswerReader::Step step = ec == net::error::eof ? reader.Ended()
                                    : ec                  ? reader.Failed(ec)
                                         : reader.Received(got);
    if (step != AnswerReader::Step::kMore) return step;
  }
}

// A TLS record holds at most this much: a request that fits goes as one
// record (and one system call) with its header and body together.
constexpr std::size_t kTlsRecord = 16384;

// Writes `pieces` whole through TLS, by `deadline`; the bytes written so
// far, and how it failed.
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteTls(
    LocalConnection& connection, std::array<std::string_view, 2> pieces,
    Deadline& deadline) {
  std::string joined;
  if (pieces[0].size() + pieces[1].size() <= kTlsRecord) {
    joined.reserve(pieces[0].size() + pieces[1].size());
    joined.append(pieces[0]).append(pieces[1]);
    pieces = {joined, {}};
  }
  std::size_t written = 0;
  for (std::string_view rest : pieces) {
    while (!rest.empty()) {
      const TlsLayer::Progress progress = co_await DriveTls(
          connection, deadline,
          [rest](TlsLayer& tls) { return tls.Write(rest); });
      if (progress.ec) co_return std::tuple(progress.ec, written);
      written += progress.bytes;
      rest.remove_prefix(progress.bytes);
    }
  }
  co_return std::tuple(boost::system::error_code(), written);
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
    // Not a conditional expression: GCC 12 miscompiles co_await in one.
    std::tuple<boost::system::error_code, std::size_t> sent{
        net::error::operation_aborted, 0};
    if (!deadline.expired() && connection->tls) {
      sent = co_await WriteTls(*connection, {header, request.body}, deadline);
    } else if (!deadline.expired()) {
      sent = co_await net::async_write(socket, bytes, kAwait);
    }
    auto [ec, written] = sent;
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
  bool drained = !HasArrived(*connection);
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
              : ReadArrived(*connection, *reader);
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
