#pragma once

// Small helpers shared by the loopback fixtures (fixture-internal).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "support/io_thread.h"

namespace qv::testing_support::internal {

using ascii::EqualsIgnoringCase;
/// Whether a comma-separated header value holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);
/// Parses "Name: value\r\n" lines up to an empty line or the end.
bool ParseHeaderLines(std::string_view text,
                      std::vector<std::pair<std::string, std::string>>& out);

/// Completion handler for co_spawn: swallows I/O errors (how connections
/// end) and reports anything else on stderr under `who`.
struct LogFailure {
  const char* who;
  void operator()(std::exception_ptr error) const;
};

/// Accepts connections until the acceptor is closed and starts
/// `serve(socket)`, an awaitable, for each one on the acceptor's executor.
template <class Serve>
boost::asio::awaitable<void> AcceptEach(boost::asio::ip::tcp::acceptor acceptor,
                                        Serve serve, LogFailure log) {
  namespace asio = boost::asio;
  for (;;) {
    auto accepted =
        co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(),
                   serve(std::move(std::get<1>(accepted))), log);
  }
}

/// Listens on `endpoint` (see ListenOn) and serves each connection with
/// `serve`; returns the port. The loop runs once `io` runs.
template <class Serve>
int ServeOn(boost::asio::io_context& io,
            const boost::asio::ip::tcp::endpoint& endpoint, Serve serve,
            LogFailure log) {
  boost::asio::ip::tcp::acceptor acceptor = ListenOn(io, endpoint);
  const int port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(
      io, AcceptEach(std::move(acceptor), std::move(serve), log), log);
  return port;
}

/// ServeOn 127.0.0.1 with an ephemeral port.
template <class Serve>
int ServeOnLoopback(boost::asio::io_context& io, Serve serve, LogFailure log) {
  return ServeOn(io, {boost::asio::ip::address_v4::loopback(), 0},
                 std::move(serve), log);
}

/// Ends the sending side and waits (bounded) for the peer to close before
/// closing, so that the peer reads everything sent instead of a reset.
boost::asio::awaitable<void> LingerClose(boost::asio::ip::tcp::socket& socket);
/// Reads and discards until the peer closes or the read fails.
boost::asio::awaitable<void> DrainUntilPeerGoes(
    boost::asio::ip::tcp::socket& socket);
/// Copies bytes both ways until both directions are finished, passing each
/// end-of-stream on as a half-close.
boost::asio::awaitable<void> Splice(boost::asio::ip::tcp::socket a,
                                    boost::asio::ip::tcp::socket b);

}  // namespace qv::testing_support::internal
