// The built client with its inspector on, against a relay fixture and a
// local server: the banner line, a replay re-signed with the secret from
// the environment, replays while the relay is away, and a taken port.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "signature/providers.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreeLoopbackPort;
using testing_support::FetchOptions;
using testing_support::HttpFixture;
using testing_support::HttpRequest;
using testing_support::WsRelayFixture;

constexpr std::string_view kSecret = "e2e-webhook-secret-7f3a";

// The client with its inspector at `inspect`; `env` adds variables, and
// `max_files`, when set, is its limit of open descriptors (it cannot raise
// it).
std::unique_ptr<ChildProcess> StartClient(
    const WsRelayFixture& relay, int local_port, const std::string& inspect,
    std::map<std::string, std::string> env = {}, int max_files = 0) {
  env.emplace("QUORVANEL_SERVER", relay.url());
  env.emplace("QUORVANEL_WEBHOOK_SECRET", std::string(kSecret));
  env.emplace("NO_COLOR", "1");
  std::vector<std::string> args = {"listen", std::to_string(local_port),
                                   inspect};
  std::string program = QUORVANEL_BINARY;
  if (max_files > 0) {
    args.insert(args.begin(), {"-c",
                               "ulimit -n " + std::to_string(max_files) +
                                   " && exec \"$0\" \"$@\"",
                               program});
    program = "/bin/sh";
  }
  std::vector<std::string> unset = {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT",
                                    "HTTP_PROXY", "http_proxy"};
  if (!env.contains("QUORVANEL_INSPECT_TOKEN"))
    unset.push_back("QUORVANEL_INSPECT_TOKEN");
  return std::make_unique<ChildProcess>(program, args, env, unset);
}

// The token in the banner's Inspect line for `port`, once it is written.
std::string WaitForToken(ChildProcess& client, int port) {
  const std::string line =
      "  Inspect     http://127.0.0.1:" + std::to_string(port) + "/?token=";
  const auto at = client.WaitForOutput(line, 10s);
  if (!at) return "";
  const auto end = client.WaitForOutput("\n", 5s, *at);
  if (!end) return "";
  return client.output().substr(*at, *end - 1 - *at);
}

// A client with its inspector on a free port, once its banner named the
// inspector's address with the token.
struct InspectedClient {
  int port = FreeLoopbackPort();
  std::unique_ptr<ChildProcess> process;
  std::string token;

  InspectedClient(const WsRelayFixture& relay, const HttpFixture& local,
                  std::map<std::string, std::string> env = {},
                  int max_files = 0)
      : process(StartClient(relay, local.port(),
                            "--inspect=" + std::to_string(port), std::move(env),
                            max_files)),
        token(WaitForToken(*process, port)) {}

  // Stops it as a user would, and says whether it ended well.
  bool Stop() {
    process->Signal(SIGTERM);
    return process->WaitForExit(10s) == 0;
  }
};

testing_support::FetchResult Replay(int port, const std::string& token,
                                    std::string body) {
  return testing_support::Fetch(
      port, FetchOptions{.method = "POST",
                         .target = "/api/events/1/replay",
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + token}},
                         .body = std::move(body),
                         .timeout = 10s});
}

// An event as the relay sends it.
std::string EventMessage(std::string_view id, std::string_view body = "{}") {
  return json::serialize(json::object{{"request_id", id},
                                      {"method", "POST"},
                                      {"path", "/hook"},
                                      {"event_type", "push"},
                                      {"body", body}});
}

// The most memory the process ever held (VmHWM), in KiB; 0 when unknown.
long PeakMemoryKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(Inspector, ReplaysAReSignedEventWithOrWithoutTheRelay) {
  HttpFixture local;
  auto relay = std::make_unique<WsRelayFixture>();
  const int port = FreeLoopbackPort();
  auto client =
      StartClient(*relay, local.port(), "--inspect=" + std::to_string(port));
  ASSERT_TRUE(client->WaitForOutput(
      "  To          http://localhost:" + std::to_string(local.port()) +
          "\n  Inspect     http://127.0.0.1:" + std::to_string(port) +
          "/?token=",
      10s))
      << client->output();
  // A new token for each run: 128 bits in hex.
  const std::string token = WaitForToken(*client, port);
  ASSERT_EQ(token.size(), 32u) << client->output();
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto session = relay->WaitForSession(0, 5s);
  ASSERT_TRUE(session);
  const std::string original = R"({"n":1})";
  json::object event{{"request_id", "e1"},   {"method", "POST"},
                     {"path", "/hook"},      {"event_type", "push"},
                     {"provider", "github"}, {"body", original}};
  json::object fields;
  for (const auto& [name, value] : providers::SignGitHub(kSecret, original, 0))
    fields[name] = value;
  event["headers"] = fields;
  session->SendText(json::serialize(event));
  ASSERT_TRUE(session->NextMessage(10s));

  const std::string edited = R"({"n":2})";
  EXPECT_EQ(Replay(port, "", "{}").status, 401);
  const auto replayed =
      Replay(port, token, json::serialize(json::object{{"body", edited}}));
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(json::parse(replayed.body).at("resigned"), "github");
  auto sent = local.WaitForRequest(1, 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, edited);
  EXPECT_TRUE(providers::VerifyGitHub(sent->headers, kSecret, edited, 0));
  // The relay is told nothing of a replay.
  EXPECT_FALSE(session->NextMessage(300ms));
  ASSERT_TRUE(client->WaitForOutput("push", 5s));

  // With the relay gone the client reconnects in vain; replays still go.
  session.reset();
  relay.reset();
  ASSERT_TRUE(client->WaitForOutput("Tunnel disconnected", 15s))
      << client->output();
  const auto again = Replay(port, token, "{}");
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
  // With a secret set, each line says what the check found: the event as
  // the provider signed it, and the replays as signed again.
  EXPECT_EQ(client->CountInOutput("POST  \u2713 github\n"), 3u) << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
  EXPECT_EQ(replayed.body.find(kSecret), std::string::npos);
  // The token shows in the banner's line and nowhere else.
  EXPECT_EQ(client->CountInOutput(token), client->CountInOutput("?token="));
  EXPECT_EQ(replayed.body.find(token), std::string::npos);
}

TEST(Inspector, TakesTheTokenFromTheEnvironment) {
  HttpFixture local;
  WsRelayFixture relay;
  const std::string chosen = "my-own-token-for-scripts";
  InspectedClient client(relay, local, {{"QUORVANEL_INSPECT_TOKEN", chosen}});
  EXPECT_EQ(client.token, chosen) << client.process->output();
  const auto events = [&](const std::string& target) {
    return testing_support::Fetch(client.port, FetchOptions{.target = target})
        .status;
  };
  EXPECT_EQ(events("/api/events?token=" + chosen), 200);
  EXPECT_EQ(events("/api/events"), 401);
  EXPECT_TRUE(client.Stop());
}

// Whatever the inspector's clients do, the tunnel keeps the descriptors it
// needs: with the client at 64 descriptors, a hundred connections to the
// inspector and every stream place taken, a webhook is answered at once.
TEST(Inspector, ItsClientsCannotTakeTheTunnelsDescriptors) {
  HttpFixture local;
  WsRelayFixture relay;
  InspectedClient client(relay, local, {}, 64);
  const int port = client.port;
  const std::string& token = client.token;
  ASSERT_FALSE(token.empty()) << client.process->output();
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);

  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint inspector(
      boost::asio::ip::make_address("127.0.0.1"),
      static_cast<unsigned short>(port));
  std::vector<boost::asio::ip::tcp::socket> held;
  const std::string follow =
      "GET /api/stream?token=" + token +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    boost::system::error_code ec;
    auto& socket = held.emplace_back(io);
    socket.connect(inspector, ec);
    if (!ec && i < 10)
      boost::asio::write(socket, boost::asio::buffer(follow), ec);
  }
  const auto sent = std::chrono::steady_clock::now();
  session->SendText(EventMessage("e1"));
  const auto answer = session->NextMessage(10s);
  ASSERT_TRUE(answer);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  EXPECT_EQ(json::parse(*answer).at("status_code"), 200) << *answer;
  std::printf("webhook answered in %lld ms with the inspector full\n",
              static_cast<long long>(waited.count()));
  EXPECT_LT(waited, 5s);
  held.clear();
  EXPECT_TRUE(client.Stop());
}

// Requests refused for where they come from cost no more than their
// header: six 39 MiB posts from a foreign page barely move the client's
// peak memory.
TEST(Inspector, RefusedLargePostsAreNotRead) {
  HttpFixture local;
  WsRelayFixture relay;
  InspectedClient client(relay, local);
  const int port = client.port;
  ASSERT_FALSE(client.token.empty()) << client.process->output();
  const long before = PeakMemoryKib(client.process->pid());
  ASSERT_GT(before, 0);
  const std::string body(39u << 20, 'x');
  std::vector<std::future<testing_support::FetchResult>> posts;
  for (int i = 0; i < 6; ++i) {
    posts.push_back(std::async(std::launch::async, [&] {
      return testing_support::Fetch(
          port, FetchOptions{.method = "POST",
                             .target = "/api/events/1/replay",
                             .headers = {{"Origin", "http://evil.example"},
                                         {"Content-Type", "text/plain"}},
                             .body = body,
                             .timeout = 10s});
    }));
  }
  for (auto& post : posts) {
    const auto result = post.get();
    // Refused at once; the rest of the body then meets a closed socket.
    EXPECT_TRUE(result.status == 403 || !result.ok()) << result.status;
  }
  const long after = PeakMemoryKib(client.process->pid());
  std::printf("peak memory %ld KiB before, %ld KiB after six refused posts\n",
              before, after);
  EXPECT_LT(after - before, 8 * 1024);
  EXPECT_TRUE(client.Stop());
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
