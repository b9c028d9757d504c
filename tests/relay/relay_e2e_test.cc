// The whole path on one machine: webhook sender -> relay -> getquorvanel
// client -> sample server, and the answer back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "relay/loopback_clients.h"

namespace qv {
namespace {

using namespace relay_testing;
using ::testing::HasSubstr;

// Asks for port 0 as StartRelay does, so the number in the "listening on" line is the one to use.
Server StartSampleServer() {
  return StartServer(QUORVANEL_SAMPLE_SERVER_BINARY, {"--port", "0"},
                     "sample server listening on ");
}

TEST(SampleServer, AnswersEveryRequestWithASummary) {
  const auto sample = StartSampleServer();
  ASSERT_NE(sample.port, 0);
  auto sent = SendHttp(
      "POST", "http://127.0.0.1:" + std::to_string(sample.port) + "/x?q=1",
      "12345");
  const HttpResult result = Finish(sent);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.content_type, "application/json");
  EXPECT_EQ(result.body,
            R"({"ok":true,"method":"POST","path":"/x","bytes":5})");
  // The log line reaches the test by another way than the HTTP answer and may come later, hence
  // the wait.
  EXPECT_TRUE(sample.process->WaitForOutput("POST /x 5 bytes", 5s));
}

// Three processes run at once: the sender talks to the relay alone, and the answer it gets was
// made by the sample server behind the client.
TEST(EndToEnd, WebhookReachesTheLocalServerThroughTheClient) {
  const auto relay = StartRelay();
  const auto sample = StartSampleServer();
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(sample.port, 0);
  testing_support::ChildProcess client(
      QUORVANEL_BINARY, {"listen", std::to_string(sample.port)},
      {{"QUORVANEL_SERVER",
        "ws://127.0.0.1:" + std::to_string(relay.port) + "/tunnel"},
       {"NO_COLOR", "1"}},
      {"QUORVANEL_API_KEY"});

  const auto at = client.WaitForOutput("  Forwarding  ", 15s);
  ASSERT_TRUE(at.has_value()) << client.output();
  // The URL runs to the end of its line, so it must be complete before it is cut out below.
  ASSERT_TRUE(client.WaitForOutput("\n", 5s, *at));
  const std::string& out = client.output();
  const std::string url = out.substr(*at, out.find('\n', *at) - *at);
  ASSERT_THAT(url,
              HasSubstr("127.0.0.1:" + std::to_string(relay.port) + "/t/"));

  auto sent =
      SendHttp("POST", url + "/hooks/github", R"({"zen":"hi"})",
               {"X-GitHub-Event: push", "Content-Type: application/json"});
  const HttpResult result = Finish(sent);
  EXPECT_EQ(result.status, 200);
  // The 12 bytes are the length of {"zen":"hi"}, so the body came through whole.
  EXPECT_EQ(result.body,
            R"({"ok":true,"method":"POST","path":"/hooks/github","bytes":12})");
  EXPECT_TRUE(sample.process->WaitForOutput("POST /hooks/github 12 bytes", 5s));
  EXPECT_TRUE(relay.process->WaitForOutput("POST /hooks/github 200", 5s));
  // The search starts at the forwarding line, so earlier output cannot match "push".
  EXPECT_TRUE(client.WaitForOutput("push", 5s, *at)) << client.output();

  // An interrupt is the normal way to end the client, so it has to exit with 0 and not die from
  // the signal.
  client.Signal(SIGINT);
  EXPECT_EQ(client.WaitForExit(10s), 0);
}

}  // namespace
}  // namespace qv
