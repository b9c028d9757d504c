// The built client with its inspector on, against a relay fixture and a
// local server: the banner line, a replay re-signed with the secret from
// the environment, replays while the relay is away, and a taken port.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "inspect/providers.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FetchOptions;
using testing_support::HttpFixture;
using testing_support::HttpRequest;
using testing_support::WsRelayFixture;

constexpr std::string_view kSecret = "e2e-webhook-secret-7f3a";

// A loopback port that was free a moment ago.
int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::unique_ptr<ChildProcess> StartClient(const WsRelayFixture& relay,
                                          int local_port,
                                          const std::string& inspect) {
  return std::make_unique<ChildProcess>(
      QUORVANEL_BINARY,
      std::vector<std::string>{"listen", std::to_string(local_port), inspect},
      std::map<std::string, std::string>{
          {"QUORVANEL_SERVER", relay.url()},
          {"QUORVANEL_WEBHOOK_SECRET", std::string(kSecret)},
          {"NO_COLOR", "1"}},
      std::vector<std::string>{"QUORVANEL_API_KEY", "QUORVANEL_INSPECT",
                               "HTTP_PROXY", "http_proxy"});
}

testing_support::FetchResult Replay(int port, std::string body) {
  return testing_support::Fetch(
      port, FetchOptions{.method = "POST",
                         .target = "/api/events/1/replay",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body),
                         .timeout = 10s});
}

TEST(Inspector, ReplaysAReSignedEventWithOrWithoutTheRelay) {
  HttpFixture local;
  auto relay = std::make_unique<WsRelayFixture>();
  const int port = FreePort();
  auto client =
      StartClient(*relay, local.port(), "--inspect=" + std::to_string(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(client->WaitForOutput(
      "  To          http://localhost:" + std::to_string(local.port()) +
          "\n  Inspect     " + url + "\n",
      10s))
      << client->output();
  auto session = relay->WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  const std::string original = R"({"n":1})";
  json::object event{{"request_id", "e1"},   {"method", "POST"},
                     {"path", "/hook"},      {"event_type", "push"},
                     {"provider", "github"}, {"body", original}};
  json::object fields;
  for (const auto& [name, value] :
       inspect::providers::SignGitHub(kSecret, original, 0))
    fields[name] = value;
  event["headers"] = fields;
  session->SendText(json::serialize(event));
  ASSERT_TRUE(session->NextMessage(10s));

  const std::string edited = R"({"n":2})";
  const auto replayed =
      Replay(port, json::serialize(json::object{{"body", edited}}));
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(json::parse(replayed.body).at("resigned"), "github");
  auto sent = local.WaitForRequest(1, 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, edited);
  EXPECT_TRUE(
      inspect::providers::VerifyGitHub(sent->headers, kSecret, edited, 0));
  // The relay is told nothing of a replay.
  EXPECT_FALSE(session->NextMessage(300ms));
  ASSERT_TRUE(client->WaitForOutput("push", 5s));

  // With the relay gone the client reconnects in vain; replays still go.
  session.reset();
  relay.reset();
  ASSERT_TRUE(client->WaitForOutput("Tunnel disconnected", 15s))
      << client->output();
  const auto again = Replay(port, "{}");
  EXPECT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(local.WaitForRequest(2, 5s));

  client->Signal(SIGINT);
  EXPECT_EQ(client->WaitForExit(10s), 0);
  const std::string output = client->output();
  // Three event lines: the event and the two replays.
  std::size_t lines = 0;
  for (auto at = output.find("push"); at != std::string::npos;
       at = output.find("push", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
  EXPECT_EQ(replayed.body.find(kSecret), std::string::npos);
}

TEST(Inspector, ATakenPortIsSaidAndTheTunnelRunsWithoutIt) {
  HttpFixture taken;  // holds the port the inspector asks for
  HttpFixture local;
  WsRelayFixture relay;
  auto client = StartClient(relay, local.port(),
                            "--inspect=" + std::to_string(taken.port()));
  ASSERT_TRUE(client->WaitForOutput("Forwarding", 10s)) << client->output();
  EXPECT_NE(client->output().find("\xE2\x9C\x97 Inspector not started: cannot "
                                  "listen on 127.0.0.1:" +
                                  std::to_string(taken.port())),
            std::string::npos)
      << client->output();
  EXPECT_EQ(client->output().find("Inspect "), std::string::npos);
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  session->SendText(R"({"request_id":"e1","path":"/hook"})");
  const auto answer = session->NextMessage(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer).at("status_code"), 200);
  client->Signal(SIGTERM);
  EXPECT_EQ(client->WaitForExit(10s), 0);
}

}  // namespace
}  // namespace qv
