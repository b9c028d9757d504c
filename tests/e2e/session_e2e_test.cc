// The built client as a process against a relay fixture and a local server:
// banner, events, retries, reconnections and stops by signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_fixture.h"
#include "support/test_ca.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::WsRelayFixture;
using Clock = std::chrono::steady_clock;

// The banner's first part, shown once a session is established. Tests that expect no session look
// for the absence of "Forwarding".
const std::string kBannerUrl = "Forwarding  https://relay.test/t/tok";
const std::string kGoodbyeListening = "\n  Goodbye!\n";
// The ending when the client stops without an open session: return to the start of the line, blank
// it, return again, then say goodbye.
const std::string kGoodbyeConnecting = "\r          \r\n  Goodbye!\n";

// The API key, inspector and proxy variables are unset so that the settings of the shell running
// the tests do not change the client's requests or route.
std::unique_ptr<ChildProcess> StartClient(const WsRelayFixture& relay,
                                          int local_port) {
  return std::make_unique<ChildProcess>(
      QUORVANEL_BINARY,
      std::vector<std::string>{"listen", std::to_string(local_port)},
      std::map<std::string, std::string>{{"QUORVANEL_SERVER", relay.url()},
                                         {"NO_COLOR", "1"}},
      std::vector<std::string>{"QUORVANEL_API_KEY", "QUORVANEL_INSPECT",
                               "HTTP_PROXY", "http_proxy"});
}

TEST(Session, BannerEventAndStopWhileListening) {
  // A 202 differs from the usual 200, so finding it in the answer and in the log shows that the
  // local server's status was passed on.
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.status = 202, .body = "ok"};
  });
  WsRelayFixture relay;
  auto client = StartClient(relay, local.port());
  ASSERT_TRUE(client->WaitForOutput(kBannerUrl, 10s)) << client->output();
  // The local server was already listening when the client started, so the warning would be wrong
  // here.
  EXPECT_EQ(client->output().find("is not responding"), std::string::npos);
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);

  session->SendText(
      R"({"request_id":"e1","method":"POST","path":"/hook","event_type":"invoice.paid","body":"{}"})");
  const auto answer = session->NextMessage(10s);
  ASSERT_TRUE(answer);
  // Comparing the text, not parsed JSON, also pins the order of the fields and rules out
  // additional ones.
  EXPECT_EQ(*answer, R"({"request_id":"e1","status_code":202,"body":"ok"})");
  ASSERT_TRUE(client->WaitForOutput("invoice.paid", 5s));
  // The method ends the event's line. Waiting for it with its newline means the line is complete
  // before the status is looked for, as output can arrive in pieces.
  ASSERT_TRUE(client->WaitForOutput("POST\n", 5s)) << client->output();
  EXPECT_NE(client->output().find(" 202 "), std::string::npos);

  client->Signal(SIGINT);
  EXPECT_EQ(client->WaitForExit(10s), 0);
  // The process has exited by now, so nothing can follow the goodbye.
  EXPECT_TRUE(client->output().ends_with(kGoodbyeListening))
      << client->output();
  EXPECT_TRUE(session->WaitForDisconnect(5s));
}

TEST(Session, NoLocalServerWarnsAndStillAnswers) {
  // The fixture is destroyed at the end of the block, which leaves a port number that had a
  // listener a moment ago and has none now.
  int closed_port;
  {
    HttpFixture gone;
    closed_port = gone.port();
  }
  WsRelayFixture relay;
  auto client = StartClient(relay, closed_port);
  ASSERT_TRUE(client->WaitForOutput(
      "localhost:" + std::to_string(closed_port) + " is not responding", 10s))
      << client->output();
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  // The second event shows that a failed delivery does not end the session. Both carry only an id,
  // so the client also has to manage without a method, path or body.
  for (const char* id : {"a", "b"}) {
    session->SendText(std::string(R"({"request_id":")") + id + R"("})");
    const auto answer = session->NextMessage(10s);
    ASSERT_TRUE(answer);
    const auto object = boost::json::parse(*answer).as_object();
    EXPECT_EQ(object.at("request_id").as_string(), id);
    EXPECT_EQ(object.at("status_code"), 502);
  }
  client->Signal(SIGTERM);
  EXPECT_EQ(client->WaitForExit(10s), 0);
}

TEST(Session, ErrorGreetingIsRetriedEveryThreeSecondsUntilSigterm) {
  // The same text is sent by the relay and expected word for word in the client's error message.
  const std::string greeting = R"({"type":"error","message":"invalid key"})";
  WsRelayFixture relay({.greeting = greeting});
  // Port 1 is only a placeholder for the argument: no session gets as far as delivering an event.
  auto client = StartClient(relay, 1);
  ASSERT_TRUE(relay.WaitForSession(0, 10s));
  // The clock starts when the test notices the first session, which can be a little after the
  // client's pause began. The gap may therefore fall short of 3 s, hence the lower limit of 2.5 s;
  // the upper one leaves room for a slow machine.
  const auto first = Clock::now();
  ASSERT_TRUE(relay.WaitForSession(1, 10s));
  const auto gap = Clock::now() - first;
  EXPECT_GT(gap, 2500ms);
  EXPECT_LT(gap, 6s);
  ASSERT_TRUE(client->WaitForOutput("Retrying in 3 seconds...\n", 5s));
  EXPECT_NE(client->output().find(
                "\xE2\x9C\x97 Connection failed: server error: " + greeting),
            std::string::npos)
      << client->output();

  client->Signal(SIGTERM);
  EXPECT_EQ(client->WaitForExit(10s), 0);
  EXPECT_TRUE(client->output().ends_with(kGoodbyeConnecting))
      << client->output();
  // A refused greeting must not lead to a banner in any of the attempts.
  EXPECT_EQ(client->output().find("Forwarding"), std::string::npos);
}

// A client whose first session the relay drops once its banner is out.
class DroppedSession : public ::testing::Test {
 protected:
  // Brings the client to the point just after a lost connection. A failed ASSERT here makes gtest
  // skip the test body, so the tests can rely on client_ and dropped_at_.
  void SetUp() override {
    client_ = StartClient(relay_, local_.port());
    auto first = relay_.WaitForSession(0, 10s);
    ASSERT_TRUE(first);
    // Without this wait the drop could hit a session that is still starting, and the client would
    // report a failed connection instead of a lost one.
    ASSERT_TRUE(client_->WaitForOutput(kBannerUrl, 10s));
    dropped_at_ = Clock::now();
    first->Drop();
    ASSERT_TRUE(client_->WaitForOutput(
        "\n  Tunnel disconnected. Reconnecting...\n", 5s));
  }

  // Members are destroyed in reverse order, so the client goes before the relay and the local
  // server it talks to.
  HttpFixture local_;
  WsRelayFixture relay_;
  std::unique_ptr<ChildProcess> client_;
  Clock::time_point dropped_at_;
};

TEST_F(DroppedSession, ReconnectsAfterTwoSeconds) {
  ASSERT_TRUE(relay_.WaitForSession(1, 10s));
  const auto gap = Clock::now() - dropped_at_;
  // The limits surround the 2 s pause: above 1.5 s shows that the client did wait, below 5 s that
  // it made no second pause.
  EXPECT_GT(gap, 1500ms);
  EXPECT_LT(gap, 5s);
  // The search for the second banner starts at this message; from the beginning of the output it
  // would find the first banner at once.
  const std::size_t after_drop = client_->output().find("Reconnecting");
  ASSERT_TRUE(client_->WaitForOutput(kBannerUrl, 5s, after_drop));
  client_->Signal(SIGINT);
  EXPECT_EQ(client_->WaitForExit(10s), 0);
  EXPECT_EQ(client_->CountInOutput(kBannerUrl), 2u);
}

TEST_F(DroppedSession, SignalDuringThePauseStopsBeforeTheNextSession) {
  client_->Signal(SIGINT);  // the pause runs out, then no new session starts
  EXPECT_EQ(client_->WaitForExit(10s), 0);
  // The goodbye follows the reconnecting message directly, so nothing was printed between the
  // signal and the end.
  EXPECT_TRUE(
      client_->output().ends_with("Reconnecting...\n" + kGoodbyeConnecting))
      << client_->output();
  EXPECT_EQ(client_->CountInOutput(kBannerUrl), 1u);
  EXPECT_EQ(client_->output().find("Connection failed"), std::string::npos);
}

TEST(Session, SigintWhileTheGreetingNeverComesEndsAtOnce) {
  // With no greeting the relay accepts the connection and then stays quiet, which holds the client
  // in the middle of opening its session.
  WsRelayFixture silent({.greeting = std::nullopt});
  auto client = StartClient(silent, 1);
  ASSERT_TRUE(silent.WaitForSession(0, 10s));
  const auto signalled = Clock::now();
  client->Signal(SIGINT);
  // The wait allows 5 s so that a slow stop is reported by the 2 s check below and not only as a
  // missing exit status.
  EXPECT_EQ(client->WaitForExit(5s), 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  // The whole output is compared: no banner, no error, just the goodbye.
  EXPECT_EQ(client->output(), kGoodbyeConnecting);
}

TEST(Session, NothingGrowsAcrossManyReconnections) {
  HttpFixture local;
  WsRelayFixture relay;
  auto client = StartClient(relay, local.port());
  // The loop drops 50 sessions and ends on the 51st, number 50. Each drop costs the client's pause
  // of about 2 s, so this test runs for well over a minute.
  constexpr std::size_t kSessions = 50;
  int fds_before = 0, threads_before = 0;
  std::size_t mark = 0;  // output offset after which the next line is expected
  for (std::size_t i = 0; i <= kSessions; ++i) {
    auto session = relay.WaitForSession(i, 10s);
    ASSERT_TRUE(session) << "session " << i;
    const auto banner =
        client->WaitForOutput("Press Ctrl+C to stop", 10s, mark);
    ASSERT_TRUE(banner) << "banner " << i;
    // The baseline is taken in session 1, after one reconnection, so that anything set up once by
    // the first drop is already counted.
    if (i == 1) {
      fds_before = testing_support::CountOpenFds(client->pid());
      threads_before = testing_support::CountThreads(client->pid());
    }
    // The last session stays open, because the final counts must be taken in the same state as the
    // baseline: connected, with the banner printed.
    if (i == kSessions) break;
    // The mark moves past each matched line. The same two lines come back in each round, and a
    // search from an older offset would match one already seen.
    mark = *banner;
    session->Drop();
    const auto lost = client->WaitForOutput("Reconnecting", 10s, mark);
    ASSERT_TRUE(lost) << "drop " << i;
    mark = *lost;
  }
  // Both counts are read before the signal, while the process still exists.
  EXPECT_EQ(testing_support::CountOpenFds(client->pid()), fds_before);
  EXPECT_EQ(testing_support::CountThreads(client->pid()), threads_before);
  client->Signal(SIGTERM);
  EXPECT_EQ(client->WaitForExit(10s), 0);
}

TEST(Session, ExchangesWaitForAFreeDescriptorAndRunOnOneThread) {
  // The delay keeps each exchange and its descriptor in use for 200 ms, so the events pile up
  // against the limit.
  HttpFixture local([](const HttpRequest&) {
    return HttpReply{.body = "ok", .delay = 200ms};
  });
  WsRelayFixture relay;
  // UBSan's vptr check reads the object's memory through a pipe it opens
  // for the purpose; with no descriptor left the pipe fails and the check
  // reports every virtual call as made on a wrong type. That is this test's
  // own doing (it takes the descriptors away), so for this child alone the
  // check is suppressed; every other sanitizer report still stops it.
  const std::string suppressions =
      (std::filesystem::temp_directory_path() / "qv-no-descriptor.supp")
          .string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // client reads it.
  std::ofstream(suppressions) << "vptr_check:*\n";
  // A hard limit the client cannot raise: enough descriptors for the loop
  // and the relay connection, far too few for every exchange at once.
  ChildProcess client(
      "/bin/sh",
      {"-c", "ulimit -n 20 && exec \"$0\" \"$@\"", QUORVANEL_BINARY, "listen",
       std::to_string(local.port())},
      {{"QUORVANEL_SERVER", relay.url()},
       {"NO_COLOR", "1"},
       {"UBSAN_OPTIONS", "halt_on_error=1:suppressions=" + suppressions}},
      {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "HTTP_PROXY", "http_proxy"});
  ASSERT_TRUE(client.WaitForOutput(kBannerUrl, 10s)) << client.output();
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  // With 40 events and at most 20 descriptors, even one descriptor for each exchange would be too
  // many at once; some have to wait.
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    session->SendText(R"({"request_id":"e)" + std::to_string(i) +
                      R"(","path":"/"})");
  }
  int answered = 0;
  for (int i = 0; i < kEvents; ++i) {
    const auto answer = session->NextMessage(20s);
    ASSERT_TRUE(answer) << "answers so far: " << answered;
    EXPECT_EQ(boost::json::parse(*answer).at("status_code"), 200) << *answer;
    ++answered;
  }
  // As many requests as events: none was lost while waiting and none was sent twice.
  EXPECT_EQ(local.requests().size(), std::size_t{kEvents});
  // Every exchange ran on the one event loop: an address literal for the
  // relay needed no resolver thread either.
  EXPECT_EQ(testing_support::CountThreads(client.pid()), 1);
  client.Signal(SIGTERM);
  EXPECT_EQ(client.WaitForExit(10s), 0);
}

TEST(Session, TheApiKeyLeavesTheProcessList) {
  // The two spellings put the key in different places, as an argument of its own or as the tail of
  // one, and both have to disappear.
  const std::vector<std::string> forms[] = {
      {"--api-key", "qv_live_hidden"},
      {"--api-key=qv_live_hidden"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.front());
    HttpFixture local;
    WsRelayFixture relay;
    std::vector<std::string> args = {"listen", std::to_string(local.port())};
    args.insert(args.end(), form.begin(), form.end());
    ChildProcess client(
        QUORVANEL_BINARY, args,
        {{"QUORVANEL_SERVER", relay.url()}, {"NO_COLOR", "1"}},
        {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "HTTP_PROXY", "http_proxy"});
    ASSERT_TRUE(client.WaitForOutput(kBannerUrl, 10s)) << client.output();
    const auto session = relay.WaitForSession(0, 5s);
    ASSERT_TRUE(session);
    // The key must still reach the relay, so hiding it may not damage the copy the client uses.
    EXPECT_EQ(session->target(), "/tunnel?api_key=qv_live_hidden");
    std::ifstream file("/proc/" + std::to_string(client.pid()) + "/cmdline");
    // The arguments in this file are separated by zero bytes. Reading by iterators keeps them, and
    // find searches past them.
    const std::string cmdline((std::istreambuf_iterator<char>(file)), {});
    // Shows that the command line was really read; an empty string would pass the next check
    // without proving anything.
    EXPECT_NE(cmdline.find("listen"), std::string::npos);
    EXPECT_EQ(cmdline.find("hidden"), std::string::npos);
    client.Signal(SIGTERM);
    EXPECT_EQ(client.WaitForExit(10s), 0);
  }
}

TEST(Session, AnAllocationFailureEndsTheSessionNotTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  HttpFixture local;
  WsRelayFixture relay;
  // Address space for the client's ordinary work, not for the copies of a
  // 30 MiB event.
  ChildProcess client(
      "/bin/sh",
      {"-c", "ulimit -v 60000 && exec \"$0\" \"$@\"", QUORVANEL_BINARY,
       "listen", std::to_string(local.port())},
      {{"QUORVANEL_SERVER", relay.url()}, {"NO_COLOR", "1"}},
      {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "HTTP_PROXY", "http_proxy"});
  const auto banner = client.WaitForOutput(kBannerUrl, 10s);
  ASSERT_TRUE(banner) << client.output();
  auto first = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(first);
  first->SendText(R"({"request_id":"big","body":")" +
                  std::string(30u << 20, 'x') + "\"}");
  // The search starts just past the first banner, and so does the next one, which can therefore
  // only match a second banner.
  ASSERT_TRUE(client.WaitForOutput("Reconnecting", 15s, *banner))
      << client.output();
  ASSERT_TRUE(client.WaitForOutput(kBannerUrl, 10s, *banner));
  auto second = relay.WaitForSession(1, 5s);
  ASSERT_TRUE(second);
  // A normal event on the new session shows that the same process still delivers after the
  // failure.
  second->SendText(R"({"request_id":"small","path":"/"})");
  const auto answer = second->NextMessage(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(boost::json::parse(*answer).at("status_code"), 200);
  client.Signal(SIGTERM);
  EXPECT_EQ(client.WaitForExit(10s), 0);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKib(pid_t pid, std::string_view field) {
  // If the process is gone the file does not open, the loop reads nothing and the result is -1.
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    // The colon right after the name makes the match whole, so "VmR" would not be taken for
    // "VmRSS".
    if (line.starts_with(field) && line.size() > field.size() &&
        line[field.size()] == ':') {
      // For a line "VmRSS:    5120 kB" the text after the colon goes to stol, which skips the
      // blanks, stops at the unit and returns 5120.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

TEST(Session, MemoryReturnsAfterLargeMessages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory on purpose";
#endif
  HttpFixture local;
  WsRelayFixture relay;
  auto client = StartClient(relay, local.port());
  ASSERT_TRUE(client->WaitForOutput(kBannerUrl, 10s)) << client->output();
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  // Takes the next answer and compares its id, so it only works while one event at a time is
  // outstanding. A timeout counts as false.
  const auto answered = [&](const std::string& id) {
    const auto answer = session->NextMessage(20s);
    return answer &&
           boost::json::parse(*answer).at("request_id").as_string() == id;
  };
  // A first small event makes the client do its one-time work, such as the first local delivery,
  // before the baseline is read.
  session->SendText(R"({"request_id":"warm","path":"/"})");
  ASSERT_TRUE(answered("warm"));
  const long before = StatusKib(client->pid(), "VmRSS");

  // Events just under the message limit, one at a time, then a small one.
  for (const char* id : {"big1", "big2", "big3"}) {
    session->SendText(std::string(R"({"request_id":")") + id + R"(","body":")" +
                      std::string(30u << 20, 'x') + "\"}");
    ASSERT_TRUE(answered(id)) << id;
  }
  session->SendText(R"({"request_id":"small","path":"/"})");
  ASSERT_TRUE(answered("small"));

  // VmHWM is the highest resident size the process has had, so the peak can be read after the
  // large events are over.
  const long peak = StatusKib(client->pid(), "VmHWM");
  const long after = StatusKib(client->pid(), "VmRSS");
  // StatusKib returns -1 for a field it cannot find, and the differences below would mean nothing
  // with that.
  ASSERT_GT(before, 0);
  // A message was held at most twice at once (the text and its parsed
  // value, then that value and the event), and what it took is given back:
  // no buffer stays at its peak size.
  EXPECT_GT(peak - before, 30 * 1024);
  // The limit is 68 MiB, or 69632 KiB: two copies of 30 MiB and 8 MiB to spare. A third copy would
  // bring the growth to about 90 MiB and fail.
  EXPECT_LT(peak - before, (2 * 30 + 8) * 1024);
  // A single buffer kept at its 30 MiB size would exceed these 8 MiB.
  EXPECT_LT(after - before, 8 * 1024) << "before " << before << " KiB, peak "
                                      << peak << " KiB, after " << after;
  client->Signal(SIGTERM);
  EXPECT_EQ(client->WaitForExit(10s), 0);
}

TEST(Session, TheRelayMustSpeakTls12OrLater) {
  const testing_support::TestCa ca;
  WsRelayFixture relay({.tls = &ca, .tls_before_1_2 = true});
  // An OpenSSL configuration as lax as a system's can be: TLS 1.0 and weak
  // signatures allowed. The client's own floor still refuses the relay.
  const std::string config_file =
      testing::TempDir() + "/lax_openssl_" + std::to_string(getpid()) + ".cnf";
  // The sections lead to one another by name: openssl_conf to conf, ssl_conf to ssl,
  // system_default to lax, where the settings stand.
  std::ofstream(config_file) << "openssl_conf = conf\n"
                                "[conf]\nssl_conf = ssl\n"
                                "[ssl]\nsystem_default = lax\n"
                                "[lax]\nMinProtocol = TLSv1\n"
                                "CipherString = DEFAULT:@SECLEVEL=0\n";
  // SSL_CERT_FILE makes the relay's issuer known to the client, so that an untrusted certificate
  // is not what ends the handshake.
  ChildProcess client(
      QUORVANEL_BINARY, {"listen", "1"},
      {{"QUORVANEL_SERVER", relay.url()},
       {"NO_COLOR", "1"},
       {"OPENSSL_CONF", config_file},
       {"SSL_CERT_FILE", ca.ca_file()}},
      {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "HTTPS_PROXY", "https_proxy"});
  ASSERT_TRUE(client.WaitForOutput("Retrying in 3 seconds...", 10s))
      << client.output();
  // The check stops at the colon, as the reason after it is the TLS library's own wording.
  EXPECT_NE(client.output().find(
                "Connection failed: failed to connect to Quorvanel: TLS "
                "handshake: "),
            std::string::npos)
      << client.output();
  EXPECT_EQ(client.output().find("Forwarding"), std::string::npos);
  client.Signal(SIGTERM);
  EXPECT_EQ(client.WaitForExit(10s), 0);
  std::remove(config_file.c_str());
}

TEST(Session, ASignalDuringAHostNameLookupStopsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
#endif
  // The relay is given by name, so a lookup is needed, and the preloaded library makes that lookup
  // hang. The proxy variables are unset because a proxy could be left to resolve the name instead.
  ChildProcess client(QUORVANEL_BINARY, {"listen", "3000"},
                      {{"QUORVANEL_SERVER", "ws://relay.hang.test:9/tunnel"},
                       {"LD_PRELOAD", HANGING_RESOLVER},
                       {"NO_COLOR", "1"}},
                      {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "HTTP_PROXY",
                       "http_proxy", "HTTPS_PROXY", "https_proxy"});
  // The lookup runs once Asio's resolver thread is there.
  const auto deadline = Clock::now() + 5s;
  // Polling for the second thread finds the moment the lookup can begin; a signal sent earlier
  // would test a stop during startup instead.
  while (testing_support::CountThreads(client.pid()) < 2 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(testing_support::CountThreads(client.pid()), 2);
  client.Signal(SIGINT);
  // The lookup still occupies its thread, so a client that waited for that thread to finish could
  // not count on ending within 3 s.
  EXPECT_EQ(client.WaitForExit(3s), 0);
  EXPECT_TRUE(client.output().ends_with(kGoodbyeConnecting)) << client.output();
}

}  // namespace
}  // namespace qv
