// The session loop in-process, with its waits cut to milliseconds: a
// scripted connect function for the reconnect rules and the stops, and
// tunnel::Connect against the loopback relay fixture for what a real session
// leaves behind. Signals are raised in-process; the loop's signal set takes
// them as it takes Ctrl+C.
#include "cli/session_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/session.h"
#include "common/await.h"
#include "display/text_output.h"
#include "local/http_client.h"
#include "support/ws_relay_fixture.h"
#include "tunnel/fake_connection.h"

namespace qv::cli {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakeConnection;

constexpr int kPort = 3000;
constexpr std::string_view kTunnelUrl = "https://relay.test/t/tok";
// The carriage returns and ten spaces blank the start of the line the cursor is on. This form is
// expected when the signal comes during an attempt, the retry wait or the pause; under a standing
// banner the shorter one below is.
constexpr std::string_view kGoodbyeConnecting = "\r          \r\n  Goodbye!\n";
constexpr std::string_view kGoodbyeListening = "\n  Goodbye!\n";
// A test that names only some of these fields in its own options gets the struct's defaults for
// the others, not the values here.
constexpr SessionLoopOptions kFast{
    .retry_delay = 20ms, .reconnect_pause = 20ms, .connect_grace = 50ms};

const display::Palette kPlain = display::Palette::Plain();

// `localhost_down` is the inverse of what the port check answers, so a check that returns true
// goes with the default argument.
std::string Banner(bool localhost_down = false) {
  return display::FormatBanner(kPlain, kTunnelUrl, kPort, true, localhost_down,
                               /*inspect_url=*/{});
}

// The retry line says 3 seconds whatever `retry_delay` a test sets, so the expected text is the
// same for a delay of 20 ms or 60 s.
std::string FailureLines(std::string_view message) {
  return display::FormatError(kPlain,
                              "Connection failed: " + std::string(message)) +
         display::FormatInfo(kPlain, "Retrying in 3 seconds...");
}

std::string Disconnected() { return display::FormatDisconnected(kPlain); }

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. Both counts that a
// test compares include it, so the difference is not affected.
int CountEntries(const char* directory) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

// What one scripted connect attempt does.
enum class Outcome {
  kSession,      // greets: a session over a FakeConnection
  kFail,         // returns an error
  kThrow,        // throws out of the connect function
  kHang,         // waits until cancelled, then fails
  kHangForGood,  // ignores cancellation (a host-name lookup)
};

// Runs one SessionLoop on an io_context that the test thread drives, so the
// test looks at the loop only between two handlers. The connect function and
// the port check are scripted unless given. Members are destroyed before the
// io_context, which frees what its handlers still hold.
struct LoopHarness {
  // Builds the loop and queues its coroutine; nothing of it runs until one of the waits below
  // drives `io`. The default check and the completion handler capture `this`, so the harness must
  // stay where it is once started.
  void Start(ConnectFunction connect, SessionLoopOptions options = kFast,
             PortCheck check = nullptr) {
    if (!check) check = [this](int port) { return CheckPort(port); };
    loop.emplace(io.get_executor(), kPort, std::move(connect), std::move(check),
                 printer, options);
    net::co_spawn(io, loop->Run(), [this](std::exception_ptr thrown) {
      EXPECT_FALSE(thrown) << "the loop threw";
      finished = true;
    });
  }

  // Attempts take the outcomes in order, and once the list is used up each further attempt opens a
  // session. An empty list therefore means that the first attempt succeeds.
  void StartScripted(std::vector<Outcome> outcomes,
                     SessionLoopOptions options = kFast) {
    script.assign(outcomes.begin(), outcomes.end());
    Start([this](tunnel::Canceller& cancel) { return Connect(cancel); },
          options);
  }

  // Runs the loop's handlers until `done` holds; false after `limit`.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // Runs at most one handler, so `done` is asked again after each. With nothing ready it
      // returns after 5 ms, which lets the deadline be noticed while the loop is idle.
      io.run_one_for(5ms);
    }
    return true;
  }
  // `from` is an offset into `output`. A test that waits for a second copy of the same text must
  // start behind the first, or the wait succeeds at once.
  bool WaitForOutput(std::string_view text, std::size_t from = 0) {
    return RunUntil(
        [&] { return output.find(text, from) != std::string::npos; });
  }
  bool WaitForAttempts(std::size_t count) {
    return RunUntil([&] { return attempts.size() >= count; });
  }
  bool WaitForEnd(std::chrono::milliseconds limit = 5s) {
    return RunUntil([&] { return finished; }, limit);
  }

  net::awaitable<bool> CheckPort(int port) {
    checked_ports.push_back(port);
    co_return local_open;
  }

  net::awaitable<Result<std::shared_ptr<tunnel::Client>>> Connect(
      tunnel::Canceller& cancel) {
    // Stamped before the outcome is played, so the gap between two stamps covers the first attempt
    // and the wait that follows it.
    attempts.push_back(Clock::now());
    const Outcome outcome = script.empty() ? Outcome::kSession : script.front();
    if (!script.empty()) script.pop_front();
    const auto executor = co_await net::this_coro::executor;
    switch (outcome) {
      case Outcome::kSession: {
        auto conn = std::make_shared<FakeConnection>(executor);
        // The test keeps its own reference, to drop the connection later or to ask whether the
        // loop closed it.
        connections.push_back(conn);
        tunnel::ConnectedMsg greeting{"connected", "tok",
                                      std::string(kTunnelUrl), true};
        co_return std::make_shared<tunnel::Client>(executor, conn, local,
                                                   local::LocalServerAt(kPort),
                                                   std::move(greeting));
      }
      case Outcome::kFail:
        co_return std::unexpected(Error::Failure("dialing", "refused"));
      case Outcome::kThrow:
        throw std::runtime_error("out of memory");
      case Outcome::kHang:
      case Outcome::kHangForGood: {
        // A timer at the largest time point does not expire in practice, so the wait ends only
        // through `cancel`. Without a registered callback, as for kHangForGood, the coroutine
        // stays suspended until the io_context is destroyed.
        net::steady_timer never(executor, Clock::time_point::max());
        if (outcome == Outcome::kHang) {
          cancel.OnCancel([&never] { never.cancel(); });
        }
        co_await never.async_wait(kAwait);
        // The callback refers to the local `never`, so it has to be unregistered before this scope
        // ends.
        cancel.Clear();
        // Counts attempts that resumed after a cancel; one that ignores the cancel never gets
        // here.
        ++cancelled_attempts;
        co_return std::unexpected(Error::Failure("connecting", "cancelled"));
      }
    }
    co_return std::unexpected(Error::Failure("no such outcome"));
  }

  // Declared before the members that take its executor, because members are built in this order.
  net::io_context io{1};
  std::string output;
  const display::TextOutput printer{display::Printer{
      kPlain, [this](std::string_view text) { output.append(text); }}};
  const std::shared_ptr<local::LocalHttp> local =
      std::make_shared<local::LocalHttpClient>(io.get_executor());
  // The scripted port check's answer. It is read when the check runs, so a test may set it before
  // the start.
  bool local_open = true;
  std::deque<Outcome> script;  // then sessions
  std::vector<Clock::time_point> attempts;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<int> checked_ports;
  int cancelled_attempts = 0;
  // Empty until Start, because the loop needs the connect function, the port check and the options
  // of the particular test.
  std::optional<SessionLoop> loop;
  bool finished = false;
};

// An attempt can fail by returning an error, by throwing, or by FailCurrentSession while it still
// hangs. All three must give the same error lines, differing only in the message, and the same
// retry, which finds the script empty and opens a session.
TEST(SessionLoop, FailedAttemptIsReportedThenRetriedAfterTheDelay) {
  enum class Failure { kReturned, kThrown, kHandlerThrewOutOfTheLoop };
  struct Case {
    const char* name;
    Failure failure;
    std::string_view message;
  };
  const Case cases[] = {
      {"returned", Failure::kReturned, "dialing: refused"},
      {"thrown", Failure::kThrown, "unexpected failure: out of memory"},
      {"handler threw", Failure::kHandlerThrewOutOfTheLoop,
       "unexpected failure: bad_alloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    const SessionLoopOptions options{.retry_delay = 100ms};
    t.StartScripted({c.failure == Failure::kReturned ? Outcome::kFail
                     : c.failure == Failure::kThrown ? Outcome::kThrow
                                                     : Outcome::kHang},
                    options);
    if (c.failure == Failure::kHandlerThrewOutOfTheLoop) {
      ASSERT_TRUE(t.WaitForAttempts(1));
      t.loop->FailCurrentSession("bad_alloc");
    }
    ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop")) << t.output;

    EXPECT_EQ(t.output, FailureLines(c.message) + Banner());
    ASSERT_EQ(t.attempts.size(), 2u);
    // The first stamp is taken before the failure, so the gap is at least the 100 ms delay plus
    // the time the attempt took.
    EXPECT_GE(t.attempts[1] - t.attempts[0], options.retry_delay);
    // Only a session that came up asks about the local server.
    EXPECT_EQ(t.checked_ports, std::vector<int>{kPort});
    EXPECT_FALSE(t.finished);
  }
}

TEST(SessionLoop, LostSessionIsReportedThenReopenedAfterThePause) {
  struct Case {
    const char* name;
    bool dropped;  // else a handler threw out of the event loop
  };
  for (const auto& c : {Case{"dropped", true}, Case{"handler threw", false}}) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    const SessionLoopOptions options{.reconnect_pause = 100ms};
    t.StartScripted({}, options);
    ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop"));
    // Taken before the loss is caused, so that the measured pause cannot come out shorter than the
    // real one.
    const auto lost_at = Clock::now();
    if (c.dropped) {
      t.connections[0]->Drop();
    } else {
      t.loop->FailCurrentSession("bad_alloc");
    }
    ASSERT_TRUE(t.WaitForAttempts(2));
    // Searching from the end of the first banner makes this wait for the second one.
    ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop", Banner().size()));

    EXPECT_EQ(t.output, Banner() + Disconnected() + Banner());
    EXPECT_GE(t.attempts[1] - lost_at, options.reconnect_pause);
    EXPECT_TRUE(t.connections[0]->closed());
    EXPECT_FALSE(t.connections[1]->closed());
  }
}

TEST(SessionLoop, BannerSaysWhetherTheLocalServerAnswers) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open);
    LoopHarness t;
    t.local_open = open;
    t.StartScripted({});
    ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop"));
    EXPECT_EQ(t.output, Banner(!open));
    EXPECT_EQ(t.checked_ports, std::vector<int>{kPort});
  }
}

// Each case waits for output or an attempt that proves the state before it raises the signal.
// Raised before the loop's signal set is registered, the signal would take its default action and
// end the test process.
TEST(SessionLoop, ASignalInEachStateStopsTheLoopWithItsGoodbye) {
  enum class State { kConnecting, kRetryWait, kListening, kPause };
  struct Case {
    const char* name;
    State state;
    int signo;
    std::string want;
  };
  const Case cases[] = {
      {"connecting", State::kConnecting, SIGINT,
       std::string(kGoodbyeConnecting)},
      {"retry wait", State::kRetryWait, SIGTERM,
       FailureLines("dialing: refused") + std::string(kGoodbyeConnecting)},
      {"listening", State::kListening, SIGINT,
       Banner() + std::string(kGoodbyeListening)},
      {"pause", State::kPause, SIGTERM,
       Banner() + Disconnected() + std::string(kGoodbyeConnecting)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    // Waits that the signal must cut are longer than the test waits for
    // the end; the pause alone runs out first.
    const SessionLoopOptions options{
        .retry_delay = 60s, .reconnect_pause = 200ms, .connect_grace = 60s};
    std::optional<Clock::time_point> lost_at;
    switch (c.state) {
      case State::kConnecting:
        // This attempt gives up when cancelled. The loop must then end within the 5 s of
        // WaitForEnd, although the grace would allow it 60 s.
        t.StartScripted({Outcome::kHang}, options);
        ASSERT_TRUE(t.WaitForAttempts(1));
        break;
      case State::kRetryWait:
        t.StartScripted({Outcome::kFail}, options);
        ASSERT_TRUE(t.WaitForOutput("Retrying"));
        break;
      case State::kListening:
        t.StartScripted({}, options);
        ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop"));
        break;
      case State::kPause:
        t.StartScripted({}, options);
        ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop"));
        lost_at = Clock::now();
        t.connections[0]->Drop();
        ASSERT_TRUE(t.WaitForOutput(Disconnected()));
        break;
    }
    ASSERT_EQ(raise(c.signo), 0);
    ASSERT_TRUE(t.WaitForEnd()) << t.output;

    EXPECT_EQ(t.output, c.want);
    EXPECT_EQ(t.attempts.size(), 1u) << "no attempt after the signal";
    EXPECT_FALSE(t.loop->abandoned_attempt());
    if (c.state == State::kConnecting) {
      EXPECT_EQ(t.cancelled_attempts, 1);
    }
    for (const auto& conn : t.connections) EXPECT_TRUE(conn->closed());
    // Only the pause case sets `lost_at`. Ending no sooner than 200 ms after the loss, with a
    // single attempt made, shows that the pause ran out and that the loop then stopped instead of
    // connecting again.
    if (lost_at) {
      EXPECT_GE(Clock::now() - *lost_at, options.reconnect_pause);
    }
  }
}

// Both attempts hang, but only the first reacts to the cancel. The loop waits for that one to
// finish and reports nothing abandoned; for the other it waits the 100 ms grace, ends anyway and
// reports it through abandoned_attempt().
TEST(SessionLoop, AConnectThatIgnoresTheStopIsLeftBehindAfterTheGrace) {
  struct Case {
    Outcome outcome;
    bool abandoned;
  };
  for (const auto& c :
       {Case{Outcome::kHang, false}, Case{Outcome::kHangForGood, true}}) {
    SCOPED_TRACE(c.abandoned);
    LoopHarness t;
    const SessionLoopOptions options{.connect_grace = 100ms};
    t.StartScripted({c.outcome}, options);
    ASSERT_TRUE(t.WaitForAttempts(1));
    const auto signalled_at = Clock::now();
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(t.WaitForEnd());

    // The goodbye does not wait for the attempt.
    EXPECT_EQ(t.output, kGoodbyeConnecting);
    EXPECT_EQ(t.loop->abandoned_attempt(), c.abandoned);
    if (c.abandoned) {
      EXPECT_GE(Clock::now() - signalled_at, options.connect_grace);
    }
  }
}

// Real sessions over loopback, each lost and reopened, with a refused attempt
// between two of them: neither a descriptor nor a thread may stay behind.
TEST(SessionLoop, NothingGrowsAcrossAThousandSessions) {
  LoopHarness t;
  testing_support::WsRelayFixture relay;
  // A port that refuses: the relay's attempts in between fail, and so does
  // the port check, so no server keeps a socket of ours half-closed.
  int closed_port = 0;
  {
    // Port 0 makes the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number that nobody listens on.
    net::ip::tcp::acceptor gone(t.io, {net::ip::address_v4::loopback(), 0});
    closed_port = gone.local_endpoint().port();
  }
  const std::string refused_url =
      "ws://127.0.0.1:" + std::to_string(closed_port) + "/tunnel";
  const std::string relay_url = relay.url();
  std::size_t connects = 0;
  ConnectFunction connect = [&](tunnel::Canceller& cancel) {
    // Even connects go to the relay and odd ones to the closed port, so connect 0 is session 0,
    // connect 1 is refused and connect 2 is session 1. In general session i is connect 2i.
    const std::string& url = connects++ % 2 == 0 ? relay_url : refused_url;
    return tunnel::Connect(url, "", local::LocalServerAt(closed_port), t.local,
                           {}, cancel);
  };
  t.Start(std::move(connect), {.retry_delay = 1ms, .reconnect_pause = 1ms},
          [closed_port](int) {
            return IsPortOpen(local::LocalServerAt(closed_port));
          });

  constexpr std::size_t kSessions = 1000;
  int fds_before = 0;
  int threads_before = 0;
  std::size_t mark = 0;  // output before this offset has been checked
  // The bound is inclusive: sessions 0 to 1000 are opened, and all but the last are dropped.
  for (std::size_t i = 0; i <= kSessions; ++i) {
    ASSERT_TRUE(t.WaitForOutput("Press Ctrl+C to stop", mark))
        << "session " << i;
    auto session = relay.WaitForSession(i, 5s);
    ASSERT_TRUE(session) << "session " << i;
    if (i == 0) {
      // The loop prints the events of its sessions.
      session->SendText(
          R"({"request_id":"e1","method":"POST","path":"/hook","event_type":"invoice.paid"})");
      ASSERT_TRUE(t.WaitForOutput("POST\n", mark));
      EXPECT_NE(t.output.find("invoice.paid", mark), std::string::npos);
      EXPECT_NE(t.output.find(" 502 ", mark), std::string::npos);
    }
    // The baseline waits for the second session, so one event, one loss, one refused attempt and
    // one reopening have already happened. What the process sets up once on first use is then in
    // the count and does not look like growth.
    if (i == 1) {
      fds_before = CountEntries("/proc/self/fd");
      threads_before = CountEntries("/proc/self/task");
    }
    // The last session stays up, so the final counts are taken with one live session, just as the
    // baseline was.
    if (i == kSessions) break;
    // Moved before the drop so that only this round's "Retrying" can match, and again after it so
    // that the next banner wait cannot match an old banner.
    mark = t.output.size();
    session->Drop();
    ASSERT_TRUE(t.WaitForOutput("Retrying", mark)) << "session " << i;
    mark = t.output.size();
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  // 1001 connects reached the relay and 1000 were refused between them, which makes 2001.
  EXPECT_EQ(connects, 2 * kSessions + 1);

  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(t.WaitForEnd());
  EXPECT_TRUE(t.output.ends_with(kGoodbyeListening));
}

}  // namespace
}  // namespace qv::cli
