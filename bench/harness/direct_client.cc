/*
 * Measures closed-loop HTTP throughput and latency straight against a loopback port. RunDirect
 * connects the sockets synchronously, then starts one Worker coroutine per socket and runs the
 * event loop on the calling thread until the workers finish or the deadline passes. The workers
 * draw from a common budget of requests and record into one Shared, which needs no locks because a
 * single thread runs them all.
 */
#include "harness/direct_client.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <vector>

#include "common/await.h"
#include "harness/http_framing.h"

namespace qv::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lives on RunDirect's stack while the workers hold references to it; `request` in turn refers to
// the caller's string, so both must stay put while the loop runs.
struct Shared {
  const std::string& request;
  std::size_t count = 0;
  std::size_t next = 0;
  Clock::time_point last_answer{};
  RunStats stats;
};

// One connection: a request, its whole answer, the next request.
asio::awaitable<void> Worker(Shared& shared, tcp::socket socket) {
  std::string data;
  std::array<char, 4096> chunk;
  while (shared.next < shared.count) {
    // Claimed before the first suspension, so the workers together never send more than `count`:
    // with 3 requests on 2 connections, each takes one and whichever finishes first takes the
    // third.
    ++shared.next;
    const Clock::time_point sent = Clock::now();
    ++shared.stats.sent;
    shared.stats.last_send = sent;
    auto written = co_await asio::async_write(
        socket, asio::buffer(shared.request), kAwait);
    // A failure ends this worker only; the others go on drawing requests. The lost request stays
    // counted as sent but not answered.
    if (std::get<0>(written)) {
      shared.stats.broken = true;
      co_return;
    }
    std::optional<std::size_t> header;
    std::size_t total = 0;
    while (true) {
      header = HeaderBlockLength(data);
      if (header) {
        total =
            *header + ContentLength(std::string_view(data).substr(0, *header));
        // An 80-byte header block with Content-Length 11 needs 91 bytes; until then the loop reads
        // on and looks again.
        if (data.size() >= total) break;
      }
      auto read = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (std::get<0>(read)) {
        shared.stats.broken = true;
        co_return;
      }
      data.append(chunk.data(), std::get<1>(read));
    }
    const Clock::time_point now = Clock::now();
    if (shared.stats.answered++ == 0) shared.stats.first_answer = now;
    shared.last_answer = now;
    shared.stats.round_trips_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent)
            .count());
    if (StatusCode(std::string_view(data).substr(0, *header)) != 200) {
      ++shared.stats.errors;
    }
    // Drops just this answer; bytes past it stay for the next round.
    data.erase(0, total);
  }
}

}  // namespace

RunStats RunDirect(int port, const std::string& request, std::size_t count,
                   std::size_t connections,
                   std::chrono::milliseconds deadline) {
  asio::io_context io(1);
  Shared shared{request, count};
  shared.stats.round_trips_ns.reserve(count);
  const tcp::endpoint server(asio::ip::address_v4::loopback(),
                             static_cast<unsigned short>(port));
  // Connections are opened before the clock starts, as the tunnel's are
  // during its warm-up.
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < connections; ++i) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(server, ec);
    if (ec) {
      shared.stats.broken = true;
      return std::move(shared.stats);
    }
    socket.set_option(tcp::no_delay(true), ec);
    sockets.push_back(std::move(socket));
  }
  const Clock::time_point started = Clock::now();
  for (auto& socket : sockets) {
    asio::co_spawn(io, Worker(shared, std::move(socket)), asio::detached);
  }
  io.run_for(deadline);
  // A shortfall after a broken connection is put down to the break, not to the deadline.
  if (shared.stats.answered < count && !shared.stats.broken) {
    shared.stats.timed_out = true;
  }
  // Ending at the last answer keeps idle waiting for the deadline out of the rate.
  const Clock::time_point end =
      shared.stats.answered ? shared.last_answer : Clock::now();
  shared.stats.seconds = std::chrono::duration<double>(end - started).count();
  return std::move(shared.stats);
}

}  // namespace qv::bench
