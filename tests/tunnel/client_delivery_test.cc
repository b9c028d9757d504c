// The client's event handling through its two seams, with small fakes of
// both: the relay connection and the local HTTP exchange. Real sockets are
// in client_test.cc.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>

#include "common/build_config.h"
#include "tunnel/client.h"
#include "tunnel/fake_connection.h"

namespace qv::tunnel {
namespace {

namespace net = boost::asio;
using local::LocalAnswer;
using local::LocalRequest;
using namespace std::chrono_literals;

using testing_support::FakeConnection;

// Answers by target: "/slow" after a while, "/fail" with a failure, "/full"
// refused as the engine refuses past its memory cap, others at once with 200
// and the request body echoed.
class FakeLocalHttp : public LocalHttp {
 public:
  net::awaitable<Result<LocalAnswer>> Exchange(
      LocalRequest&& request) override {
    received.push_back(request);
    if (request.target == "/slow") {
      net::steady_timer delay(co_await net::this_coro::executor, 50ms);
      co_await delay.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (request.target == "/fail") {
      co_return std::unexpected(
          Error::Failure("connecting to localhost:3000", "refused"));
    }
    if (request.target == "/full") {
      co_return std::unexpected(Error::Coded(
          Errc::kInFlightFull, "too many events in flight: 256 MiB held"));
    }
    co_return LocalAnswer{
        200, "echo " + request.body, {}, request.started + 7ms};
  }

  std::vector<LocalRequest> received;
};

// A client between the two fakes, on an io_context of the test's thread.
struct ClientOnFakes {
  // Listens until `answers` events were answered (or 2 s went by), then
  // closes the connection.
  void Run(std::size_t answers) {
    net::co_spawn(io, client->Listen(), net::detached);
    for (int turn = 0; turn < 200 && conn->sent().size() < answers; ++turn)
      io.run_for(10ms);
    client->Close();
    io.run_for(10ms);
  }

  net::io_context io{1};
  std::shared_ptr<FakeConnection> conn =
      std::make_shared<FakeConnection>(io.get_executor());
  std::shared_ptr<FakeLocalHttp> local = std::make_shared<FakeLocalHttp>();
  std::shared_ptr<Client> client = std::make_shared<Client>(
      io.get_executor(), conn, local, local::LocalServerAt(3000), ConnectedMsg{});
};

TEST(ClientDelivery, EventsGoThroughTheLocalSeamAndAnswerInCompletionOrder) {
  ClientOnFakes fakes;
  auto& [io, conn, local, client] = fakes;
  struct Report {
    Message msg;
    int status;
    std::int64_t latency_ms;
    std::string note;
  };
  std::vector<Report> reports;
  client->on_event = [&](const Message& msg, const local::Delivery& delivery,
                         const std::optional<SignatureVerdict>&,
                         std::uint64_t) {
    reports.push_back(
        {msg, delivery.status_code, delivery.latency.count(), delivery.note});
  };

  conn->Push(R"({"request_id":"slow","path":"/slow","event_type":"a"})");
  conn->Push(
      R"({"request_id":"fast","method":"POST","path":"/fast?x","body":"b",)"
      R"("headers":{"x-one":"1","accept-encoding":"br"}})");
  conn->Push(R"({"request_id":"fail","path":"/fail"})");
  conn->Push(R"({"request_id":"full","path":"/full"})");
  conn->Push(R"({"request_id":"bad","path":"hooks"})");
  conn->Push(R"({"type":"ping"})");
  fakes.Run(5);

  std::vector<std::string> order;
  std::map<std::string, boost::json::object> answers;
  for (const std::string& text : conn->sent()) {
    const boost::json::object answer = boost::json::parse(text).as_object();
    const std::string id(answer.at("request_id").as_string());
    order.push_back(id);
    answers[id] = answer;
  }
  // Every event is answered once; the slow exchange holds up no other.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.back(), "slow");
  EXPECT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers["bad"].at("body"),
            R"({"error":"failed to create request"})");
  EXPECT_EQ(answers["fail"].at("status_code"), 502);
  EXPECT_EQ(answers["fail"].at("body"),
            R"({"error":"connecting to localhost:3000: refused"})");
  EXPECT_EQ(answers["full"].at("status_code"), 502);
  EXPECT_EQ(answers["full"].at("body"),
            R"({"error":"too many events in flight: 256 MiB held"})");
  EXPECT_EQ(answers["fast"].at("status_code"), 200);
  EXPECT_EQ(answers["fast"].at("body"), "echo b");

  // The request that cannot be built never reaches the seam.
  ASSERT_EQ(local->received.size(), 4u);
  const LocalRequest& fast = local->received[1];
  EXPECT_EQ(fast.method, "POST");
  EXPECT_EQ(fast.server.port, 3000);
  EXPECT_EQ(fast.target, "/fast?x");
  EXPECT_EQ(fast.body, "b");
  EXPECT_FALSE(fast.accept_gzip);  // the event asked for its own encoding
  EXPECT_EQ(fast.headers,
            (HeaderList{{"Host", "localhost:3000"},
                        {"X-One", "1"},
                        {"Accept-Encoding", "br"},
                        {"Content-Type", "application/json"},
                        {"User-Agent",
                         "getquorvanel/" + std::string(build_config::kVersion)},
                        {"Content-Length", "1"}}));

  // Reports: every event but the unbuildable one, with the latency up to
  // the answer's header; the report carries no body.
  // Only the refusal carries a note, shown on its event line.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) {
    SCOPED_TRACE(report.msg.request_id);
    EXPECT_TRUE(report.msg.body.empty());
    EXPECT_EQ(report.note, report.msg.request_id == "full"
                               ? "too many events in flight: 256 MiB held"
                               : "");
    if (report.msg.request_id == "fail" || report.msg.request_id == "full") {
      EXPECT_EQ(report.status, 502);
    } else {
      EXPECT_EQ(report.status, 200);
      EXPECT_EQ(report.latency_ms, 7);
    }
  }
}

// Writes down what the client shows it, as the inspector would keep it.
class RecordingWatcher : public local::ExchangeWatcher {
 public:
  struct Seen {
    std::string event_type, provider, target, body;
    bool answer_fields_asked = false;
    std::optional<int> status;
    std::string answered, failure;
    std::optional<SignatureVerdict> signature;
  };
  std::uint64_t Sending(std::string_view event_type, std::string_view provider,
                        const std::optional<SignatureVerdict>& signature,
                        LocalRequest& request) override {
    request.keep_answer_fields = true;
    seen.push_back({std::string(event_type), std::string(provider),
                    request.target, request.body, true});
    seen.back().signature = signature;
    return seen.size();
  }
  void Ended(std::uint64_t ticket, const local::Delivery& end) override {
    Seen& s = seen.at(ticket - 1);
    s.status = end.status_code;
    s.answered = end.body;
    s.failure = end.failure;
  }
  std::vector<Seen> seen;
};

TEST(ClientDelivery, AWatcherSeesEachRequestSentAndHowItEnded) {
  ClientOnFakes fakes;
  auto& [io, conn, local, client] = fakes;
  auto watcher = std::make_shared<RecordingWatcher>();
  client->watcher = watcher;
  conn->Push(R"({"request_id":"a","method":"POST","path":"/ok","body":"b",)"
             R"("event_type":"push","provider":"github"})");
  conn->Push(R"({"request_id":"b","path":"/fail"})");
  conn->Push(R"({"request_id":"c","path":"hooks"})");  // cannot be sent
  // A field that cannot be sent: reported, but never seen by the watcher.
  conn->Push(R"({"request_id":"d","path":"/x","headers":{"x-bad":"a\nb"}})");
  std::map<std::string, std::uint64_t> tickets;  // reported, by request id
  client->on_event = [&](const Message& msg, const local::Delivery&,
                         const std::optional<SignatureVerdict>&,
                         std::uint64_t ticket) {
    tickets[msg.request_id] = ticket;
  };
  fakes.Run(4);

  // Each report names the ticket the watcher gave its request.
  const std::map<std::string, std::uint64_t> want_tickets = {
      {"a", 1}, {"b", 2}, {"d", 0}};
  EXPECT_EQ(tickets, want_tickets);

  ASSERT_EQ(watcher->seen.size(), 2u);
  const auto& ok = watcher->seen[0];
  EXPECT_EQ(ok.event_type, "push");
  EXPECT_EQ(ok.provider, "github");
  EXPECT_EQ(ok.target, "/ok");
  EXPECT_EQ(ok.body, "b");  // seen before the body went to the exchange
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.answered, "echo b");
  EXPECT_EQ(ok.failure, "");
  ASSERT_EQ(local->received.size(), 2u);
  EXPECT_TRUE(local->received[0].keep_answer_fields);
  const auto& failed = watcher->seen[1];
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.failure, "connecting to localhost:3000: refused");
  EXPECT_EQ(failed.answered,
            R"({"error":"connecting to localhost:3000: refused"})");
}

TEST(ClientDelivery, ChecksTheSignatureOnceOnArrivalAndSendsTheSame) {
  // The same events through a client that checks and one that does not.
  struct Outcome {
    std::vector<std::pair<HeaderList, std::string>> checked;
    std::vector<std::optional<SignatureVerdict>> reported;
    std::shared_ptr<RecordingWatcher> watcher =
        std::make_shared<RecordingWatcher>();
    std::vector<LocalRequest> sent;
  };
  const SignatureVerdict verdict{"github", SignatureVerdict::Kind::kInvalid,
                                 "does not match the body"};
  const auto run = [&](bool checks) {
    ClientOnFakes fakes;
    auto& [io, conn, local, client] = fakes;
    Outcome out;
    client->watcher = out.watcher;
    if (checks) {
      client->check_signature = [&](const HeaderList& fields,
                                    std::string_view body) {
        out.checked.emplace_back(fields, std::string(body));
        return std::optional(verdict);
      };
    }
    client->on_event = [&](const Message&, const local::Delivery&,
                           const std::optional<SignatureVerdict>& signature,
                           std::uint64_t) {
      out.reported.push_back(signature);
    };
    conn->Push(R"({"request_id":"a","method":"POST","path":"/ok",)"
               R"("headers":{"X-Hub-Signature-256":"sha256=00","x-b":" 2 "},)"
               R"("body":"{\"n\": 1}"})");
    fakes.Run(1);
    out.sent = local->received;
    return out;
  };
  const Outcome checked = run(true);
  const Outcome plain = run(false);

  ASSERT_EQ(checked.checked.size(), 1u);
  EXPECT_EQ(checked.checked[0].first,
            (HeaderList{{"X-Hub-Signature-256", "sha256=00"}, {"x-b", " 2 "}}));
  EXPECT_EQ(checked.checked[0].second, R"({"n": 1})");
  EXPECT_EQ(checked.reported,
            std::vector<std::optional<SignatureVerdict>>{verdict});
  ASSERT_EQ(checked.watcher->seen.size(), 1u);
  EXPECT_EQ(checked.watcher->seen[0].signature, verdict);
  EXPECT_EQ(plain.reported,
            std::vector<std::optional<SignatureVerdict>>{std::nullopt});
  EXPECT_EQ(plain.watcher->seen[0].signature, std::nullopt);
  // Checking changed nothing of what went to the local server.
  ASSERT_EQ(checked.sent.size(), 1u);
  ASSERT_EQ(plain.sent.size(), 1u);
  EXPECT_EQ(checked.sent[0].headers, plain.sent[0].headers);
  EXPECT_EQ(checked.sent[0].body, plain.sent[0].body);
  EXPECT_EQ(checked.sent[0].target, plain.sent[0].target);
}

TEST(ClientDelivery, WithoutAWatcherNoAnswerFieldsAreKept) {
  ClientOnFakes fakes;
  auto& [io, conn, local, client] = fakes;
  conn->Push(R"({"request_id":"a","path":"/ok"})");
  fakes.Run(1);
  ASSERT_EQ(local->received.size(), 1u);
  EXPECT_FALSE(local->received[0].keep_answer_fields);
}

}  // namespace
}  // namespace qv::tunnel
