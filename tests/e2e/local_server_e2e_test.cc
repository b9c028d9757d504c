// The built client delivering to local servers other than plain
// http://localhost: HTTPS trusted through a CA file made here (events and a
// replay from the inspector), and another loopback host whose form handler
// needs the sender's Content-Type.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/test_ca.h"
#include "support/ws_relay_fixture.h"

namespace qv {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreeLoopbackPort;
using testing_support::FetchOptions;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::TestCa;
using testing_support::WsRelayFixture;

// The client with `args` and the variables in `env`; every other variable
// it reads is unset.
std::unique_ptr<ChildProcess> StartClient(
    const WsRelayFixture& relay, std::vector<std::string> args,
    std::map<std::string, std::string> env = {}) {
  // The emplace calls leave a key that is already there alone, so a test can replace the relay's
  // address or the colour setting through its own map.
  env.emplace("QUORVANEL_SERVER", relay.url());
  env.emplace("NO_COLOR", "1");
  std::vector<std::string> unset;
  // Settings in the shell that runs the tests would otherwise reach the client and change what it
  // does. A name the test sets itself stays off the list.
  for (const std::string name :
       {"QUORVANEL_API_KEY", "QUORVANEL_INSPECT", "QUORVANEL_INSPECT_TOKEN",
        "QUORVANEL_LOCAL_HTTPS", "QUORVANEL_LOCAL_CA", "QUORVANEL_LOCAL_HOST",
        "QUORVANEL_KEEP_CONTENT_TYPE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (!env.contains(name)) unset.push_back(name);
  }
  return std::make_unique<ChildProcess>(QUORVANEL_BINARY, std::move(args),
                                        env, unset);
}

// Builds the text message the relay sends for one event. The body goes in as a JSON string, so the
// serializer escapes a body that is itself JSON and the client gets back the exact characters.
std::string Event(std::string_view id, json::object headers,
                  std::string_view body) {
  return json::serialize(json::object{{"request_id", id},
                                      {"method", "POST"},
                                      {"path", "/hook"},
                                      {"event_type", "slash"},
                                      {"headers", std::move(headers)},
                                      {"body", body}});
}

// The relay's answer to one event: its status and body.
std::pair<int, std::string> Answer(const std::string& message) {
  // A missing field makes at() throw, which gtest reports as a failure of the running test.
  const json::value answer = json::parse(message);
  return {static_cast<int>(answer.at("status_code").as_int64()),
          std::string(answer.at("body").as_string())};
}

TEST(LocalServerBinary, HttpsThroughACaFileWithAReplayFromTheInspector) {
  const TestCa ca;
  HttpFixture::Options options;
  const TestCa::Leaf leaf = ca.IssueServerCert({"localhost"}, {});
  options.tls = HttpFixture::Options::Tls{.cert_pem = leaf.cert_pem,
                                          .key_pem = leaf.key_pem};
  HttpFixture local(options);
  WsRelayFixture relay;
  // The test picks the port because it sends its own requests to the inspector further down.
  const int inspect_port = FreeLoopbackPort();
  auto client = StartClient(
      relay, {"listen", std::to_string(local.port()), "--local-https",
              "--local-ca", ca.ca_file(),
              "--inspect=" + std::to_string(inspect_port)});
  ASSERT_TRUE(client->WaitForOutput(
      "  To          https://localhost:" + std::to_string(local.port()) + "\n",
      10s))
      << client->output();
  // WaitForOutput returns the offset just past the match, so *at is the token's first character
  // and *end lies one past the newline. With "/?token=abc" at the start of the output, at is 8 and
  // end is 12, and substr(8, 3) gives "abc".
  const auto at = client->WaitForOutput("/?token=", 10s);
  ASSERT_TRUE(at);
  const auto end = client->WaitForOutput("\n", 5s, *at);
  ASSERT_TRUE(end);
  const std::string token = client->output().substr(*at, *end - 1 - *at);
  auto session = relay.WaitForSession(0, 5s);
  ASSERT_TRUE(session);

  session->SendText(Event("e1", {}, R"({"n":1})"));
  const auto answered = session->NextMessage(10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(Answer(*answered), std::pair(200, std::string("ok")));
  // This is the starting count for the comparison after the replay.
  EXPECT_EQ(local.tls_handshakes(), 1u);

  // The replay names the event by its number in the inspector, 1 for the first, and not by its
  // request id e1. The token read from the printed URL serves as the bearer token.
  const auto replayed = testing_support::Fetch(
      inspect_port,
      FetchOptions{.method = "POST",
                   .target = "/api/events/1/replay",
                   .headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + token}},
                   .body = "{}",
                   .timeout = 10s});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  // Index 1 is the second request the server received; index 0 was the delivery of e1 itself.
  const auto again = local.WaitForRequest(1, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, R"({"n":1})");
  EXPECT_EQ(again->Header("Host"),
            "localhost:" + std::to_string(local.port()));
  // Over the kept connection, or a resumed session: never a second full
  // handshake.
  EXPECT_EQ(local.tls_handshakes() - local.tls_resumed(), 1u);

  // The page's curl command reaches the server as the client does.
  const auto info = testing_support::Fetch(
      inspect_port,
      FetchOptions{.target = "/api/info",
                   .headers = {{"Authorization", "Bearer " + token}},
                   .timeout = 10s});
  ASSERT_EQ(info.status, 200);
  const json::value parsed = json::parse(info.body);
  EXPECT_EQ(parsed.at("local_url").as_string(),
            "https://localhost:" + std::to_string(local.port()));
  // The whole array is compared, so an additional option or another order fails as well.
  EXPECT_EQ(parsed.at("curl_options"),
            (json::array{"--cacert", json::string(ca.ca_file())}));

  client->Signal(SIGINT);
  EXPECT_EQ(client->WaitForExit(10s), 0);
}

// A form handler as frameworks have it: it reads the body only when it is
// labelled as a form.
HttpReply FormHandler(const HttpRequest& request) {
  // The comparison is exact: a value with a charset parameter would get the 415 too.
  if (request.Header("Content-Type") != "application/x-www-form-urlencoded")
    return HttpReply{.status = 415, .body = "not a form"};
  std::string fields;
  std::string_view rest = request.body;
  // Collects the field names. For "command=%2Fdeploy&text=hello+world" the first '&' is at 17, so
  // "command;" is added and 18 characters go. The second round finds no '&', takes all 16
  // remaining characters, adds "text;" and removes min(17, 16) = 16, which ends the loop.
  while (!rest.empty()) {
    const auto amp = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, amp);
    // A pair without '=' gives npos, and substr then takes the whole pair as the name.
    fields += std::string(pair.substr(0, pair.find('='))) + ";";
    rest.remove_prefix(std::min(amp + 1, rest.size()));
  }
  return HttpReply{.body = fields};
}

TEST(LocalServerBinary, AnotherHostAndTheSendersContentType) {
  HttpFixture local(
      HttpFixture::Options{.address = HttpFixture::Options::Address::kIpv4Second},
      FormHandler);
  WsRelayFixture relay;
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::pair<int, std::string> want;
  };
  // The host option alone reaches the server but not with the form type, hence the 415. Adding the
  // second option, or giving both settings as variables with no options, must lead to the same
  // 200.
  const Case cases[] = {
      {{"--local-host", "127.0.0.2"}, {}, {415, "not a form"}},
      {{"--local-host=127.0.0.2", "--keep-content-type"},
       {},
       {200, "command;text;"}},
      {{},
       {{"QUORVANEL_LOCAL_HOST", "127.0.0.2"},
        {"QUORVANEL_KEEP_CONTENT_TYPE", "1"}},
       {200, "command;text;"}},
  };
  // The relay is shared by the cases and numbers its sessions across them, so the three clients
  // get sessions 0, 1 and 2.
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.second);
    std::vector<std::string> args = {"listen", std::to_string(local.port())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto client = StartClient(relay, args, c.env);
    ASSERT_TRUE(client->WaitForOutput(
        "  To          http://127.0.0.2:" + std::to_string(local.port()) +
            "\n",
        10s))
        << client->output();
    auto session = relay.WaitForSession(sessions++, 5s);
    ASSERT_TRUE(session);
    // The header's name is in lower case here while the handler asks for Content-Type, so the 200
    // cases also need the name's case not to matter on the way.
    session->SendText(Event(
        "f1",
        {{"content-type", "application/x-www-form-urlencoded"},
         {"X-Slack-Signature", "v0=abc"}},
        "command=%2Fdeploy&text=hello+world"));
    const auto answered = session->NextMessage(10s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(Answer(*answered), c.want);
    // The client has to be gone before the next round, so that the next session number belongs to
    // the next client.
    client->Signal(SIGINT);
    EXPECT_EQ(client->WaitForExit(10s), 0);
  }
  // This covers the refused request of the first case as well as the two accepted ones.
  for (const auto& request : local.requests())
    EXPECT_EQ(request.Header("Host"),
              "127.0.0.2:" + std::to_string(local.port()));
}

// The first events of a run open their connections one just after the
// other, as they come off the WebSocket: while one learns which loopback
// address the server listens on, the others, half way through their tries,
// must still try both.
TEST(LocalServerBinary, EventsArrivingTogetherReachAServerOnOneAddress) {
  using Address = HttpFixture::Options::Address;
  // Fresh fixtures for each address let the session number start at 0 again, and the new client
  // has learnt nothing from the earlier round.
  for (const Address address : {Address::kIpv4, Address::kIpv6}) {
    HttpFixture local(HttpFixture::Options{.address = address});
    SCOPED_TRACE(local.host());
    WsRelayFixture relay;
    auto client = StartClient(relay, {"listen", std::to_string(local.port())});
    auto session = relay.WaitForSession(0, 10s);
    ASSERT_TRUE(session) << client->output();
    constexpr int kEvents = 32;
    // All 32 events go out before the first answer is read. Waiting for an answer after each one
    // would keep the deliveries from overlapping.
    for (int i = 0; i < kEvents; ++i)
      session->SendText(Event("t" + std::to_string(i), {}, "{}"));
    int answered = 0;
    for (int i = 0; i < kEvents; ++i) {
      // The answers may come in another order than the events, so only their status and body are
      // checked, not their ids.
      const auto answer = session->NextMessage(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(Answer(*answer), std::pair(200, std::string("ok"))) << *answer;
      ++answered;
    }
    EXPECT_EQ(answered, kEvents);
    client->Signal(SIGINT);
    EXPECT_EQ(client->WaitForExit(10s), 0);
  }
}

}  // namespace
}  // namespace qv
