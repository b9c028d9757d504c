/*
 * Runs WriteQueue on an io_context against a fake stream, one scenario a table row. Push tells the
 * caller whether to start a writer; the test then spawns Drain, which hands messages to the write
 * function until none are left, the queue is closed or a write fails. The coroutines run only
 * inside io.run_for, so all of a row's messages are pushed before the first write begins.
 */
#include "common/write_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using Pushed = WriteQueue::PushResult;

// The queue with a fake stream: each write yields to the event loop once (as
// a real one does) and records what it was given.
struct Case {
  std::string_view name;
  std::vector<std::string> messages;  // pushed before the writer runs
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // This and the next two are positions in `written`, counted from 0; -1 matches no write.
  int fail_write = -1;         // this write fails
  int close_during = -1;       // the owner closes the queue during this write
  int push_during = -1;        // "late" is pushed during this write
  std::vector<Pushed> pushed;  // what Push said, "late" last
  std::vector<std::string> written;
  bool failed = false;
  bool closed = false;
};

TEST(WriteQueue, WritesWholeMessagesInOrderOneAtATime) {
  // In the byte limit row the limit is 9: "aaaa" and "bbbb" make 8, "cc" would make 10 and is
  // refused, and "d" brings the total to exactly 9 and still fits.
  const Case cases[] = {
      {.name = "in order",
       .messages = {"a", "bb", "ccc"},
       .pushed = {Pushed::kStartWriter, Pushed::kQueued, Pushed::kQueued},
       .written = {"a", "bb", "ccc"}},
      {.name = "taken by the running writer",
       .messages = {"a", "b"},
       .push_during = 1,
       .pushed = {Pushed::kStartWriter, Pushed::kQueued, Pushed::kQueued},
       .written = {"a", "b", "late"}},
      {.name = "over the byte limit, the one being written included",
       .messages = {"aaaa", "bbbb", "cc", "d"},
       .limit = 9,
       .pushed = {Pushed::kStartWriter, Pushed::kQueued, Pushed::kOverLimit,
                  Pushed::kQueued},
       .written = {"aaaa", "bbbb", "d"}},
      {.name = "one message larger than the limit",
       .messages = {"0123456789"},
       .limit = 9,
       .pushed = {Pushed::kOverLimit},
       .written = {}},
      {.name = "a failed write drops the rest and closes",
       .messages = {"a", "b", "c"},
       .fail_write = 1,
       .push_during = 2,  // never reached
       .pushed = {Pushed::kStartWriter, Pushed::kQueued, Pushed::kQueued},
       .written = {"a", "b"},
       .failed = true,
       .closed = true},
      {.name = "closed while writing: that write ends, the rest go",
       .messages = {"a", "b", "c"},
       .close_during = 0,
       .pushed = {Pushed::kStartWriter, Pushed::kQueued, Pushed::kQueued},
       .written = {"a"},
       .closed = true},
      {.name = "closed: later messages are dropped",
       .messages = {"a"},
       .close_during = 0,
       .push_during = 0,
       .pushed = {Pushed::kStartWriter, Pushed::kClosed},
       .written = {"a"},
       .closed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WriteQueue queue(c.limit);
    std::vector<Pushed> pushed;
    std::vector<std::string> written;
    int in_flight = 0, most_in_flight = 0;
    std::optional<boost::system::error_code> drained;

    const WriteQueue::WriteFn write = [&](const std::string& message)
        -> asio::awaitable<boost::system::error_code> {
      // Taken before the message is recorded, so the first write is number 0. A write that fails
      // is therefore listed in `written` too.
      const int index = static_cast<int>(written.size());
      written.push_back(message);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // Closing comes before the late push, so a row that does both in the same write gets kClosed
      // for "late".
      if (index == c.close_during) queue.Close();
      if (index == c.push_during) pushed.push_back(queue.Push("late"));
      // While this write is suspended, a second one started by mistake would raise in_flight to 2.
      co_await asio::post(io, asio::use_awaitable);
      // The message must still be there: the stream reads from it.
      EXPECT_EQ(message, written.back());
      --in_flight;
      if (index == c.fail_write) co_return asio::error::broken_pipe;
      co_return boost::system::error_code();
    };
    const auto drain = [&]() -> asio::awaitable<void> {
      drained = co_await queue.Drain(write);
    };
    for (const std::string& message : c.messages) {
      pushed.push_back(queue.Push(message));
      // Only this answer may start a Drain; a second one would let two writes overlap.
      if (pushed.back() == Pushed::kStartWriter) {
        asio::co_spawn(io, drain, asio::detached);
      }
    }
    // Returns as soon as no work is left; the five seconds only bound a writer that hangs.
    io.run_for(std::chrono::seconds(5));

    EXPECT_EQ(pushed, c.pushed);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(most_in_flight, c.written.empty() ? 0 : 1);
    // When the first message is refused no writer starts, so `drained` stays empty and no write
    // was ever in flight.
    EXPECT_EQ(drained.has_value(), !c.written.empty());
    if (drained) {
      EXPECT_EQ(drained->failed(), c.failed);
    }
    EXPECT_EQ(queue.closed(), c.closed);
    // Both counts end at zero however the writer stopped, so messages dropped by a failure or a
    // close are taken off as well.
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.queued_bytes(), 0u);
  }
}

}  // namespace
}  // namespace qv
