/*
 * Parses comma lists and header lines, and runs the closing and relaying coroutines that end a
 * fixture's connection. The parsers work on views of the caller's text, and just the parsed
 * headers are copied out. Splice gives each direction its own CopyOneWay coroutine, and the two
 * share both sockets. LingerClose sends the end of stream, then relies on DrainUntilPeerGoes to
 * notice the peer leaving, with a timer that closes the socket to bound the wait.
 */
#include "support/net_util.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

namespace qv::testing_support::internal {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as a value beside the result, so an ordinary end of stream does not unwind the
// coroutine.
constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}
}  // namespace

// Compares whole items, not substrings: in "keep-alive, Upgrade" the comma is at 10, so 11
// characters go and " Upgrade" is trimmed before the comparison. An empty value holds no token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (EqualsIgnoringCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ParseHeaderLines(std::string_view text,
                      std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line without a name fails the parse, but the headers before it stay in `out`.
    if (colon == std::string_view::npos || colon == 0) return false;
    out.emplace_back(std::string(line.substr(0, colon)),
                     std::string(Trim(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return true;
}

void LogFailure::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    // Rethrowing is how the type is recovered. The system_error clause must come first, since that
    // type also derives from std::exception.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error&) {
    // I/O errors are how connections end.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", who, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", who);
  }
}

awaitable<void> LingerClose(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // A peer that never closes is cut off after a while. The handler only
  // touches the socket on expiry, never after the timer (and this frame) is
  // gone.
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  });
  // On expiry the timer's close makes the pending read fail, which ends this wait too.
  co_await DrainUntilPeerGoes(socket);
  socket.close(ignored);
}

awaitable<void> DrainUntilPeerGoes(tcp::socket& socket) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(sink), kNoError);
    if (ec) co_return;
  }
}

namespace {

awaitable<void> CopyOneWay(std::shared_ptr<tcp::socket> from,
                           std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> data;
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(data), kNoError);
    if (ec == asio::error::eof) {
      // Only this direction is over: the peer sees the end of stream but may still send, and the
      // other coroutine goes on copying.
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    // The next read waits until this chunk is fully written, so a slow receiver holds the sender
    // back and `data` is free for reuse.
    auto [wec, written] =
        co_await asio::async_write(*to, asio::buffer(data, n), kNoError);
    if (wec) break;
  }
  // A failure in one direction ends both.
  from->close(ignored);
  // Closing both sockets also aborts the other direction's pending operation, so that coroutine
  // ends as well.
  to->close(ignored);
}

}  // namespace

// The sockets are shared because either direction may finish first. This coroutine returns once
// a-to-b is done; the spawned one keeps both sockets alive for as long as it still copies.
awaitable<void> Splice(tcp::socket a, tcp::socket b) {
  auto left = std::make_shared<tcp::socket>(std::move(a));
  auto right = std::make_shared<tcp::socket>(std::move(b));
  asio::co_spawn(left->get_executor(), CopyOneWay(right, left),
                 LogFailure{"Splice"});
  co_await CopyOneWay(left, right);
}

}  // namespace qv::testing_support::internal
