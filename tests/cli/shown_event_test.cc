// What the outputs show of an event: the JSON line's request and answer are
// the inspector API's event detail, the ids come from the inspector when it
// is on and from a count when not.
#include "cli/shown_event.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "cli/exchange_recorder.h"
#include "display/json_output.h"
#include "inspect/internal/event_json.h"
#include "inspect/inspector.h"
#include "local/http_client.h"
#include "local/request.h"

namespace qv::cli {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Parses the lines written to it.
struct CapturedJson {
  std::string text;
  // The callback captures `this`, so an instance must not be copied or moved: the copy's output
  // would still write into the first one's text.
  const display::JsonOutput output{
      [this](std::string_view line) { text.append(line); }};

  // Parses the whole text, so it fits exactly one written line. With none or two the parse throws
  // and the test fails.
  json::object Line() const { return json::parse(text).as_object(); }
};

// The awkward bytes matter because JSON text has to be valid UTF-8: both the output and the
// inspector must turn them into the same representation, and the repeated name must survive in
// both.
local::LocalRequest SomeRequest() {
  // Header values and a body that are not valid UTF-8, with a control
  // character, and a name given twice.
  auto request = local::BuildLocalRequest(
      "POST", "/hook?x=1",
      {{"x-tag", "a"}, {"X-Tag", "b"}, {"x-raw", "caf\xc3\xa9 \xff"}},
      "body \xfe\x01 end", 3000);
  EXPECT_TRUE(request) << request.error().message();
  return std::move(*request);
}

// Follows one exchange through the recorder in the order of a relayed request: Sending gives the
// ticket, Ended hands over the delivery, Take returns the request for display. It runs once for an
// answer and once for a request that could not be sent, where the error takes the answer's place.
TEST(ShownEvent, TheJsonLineShowsTheExchangeAsTheInspectorsApi) {
  const auto started = std::chrono::steady_clock::now();
  local::Delivery answered{.status_code = 201,
                           .body = "answer \xfe",
                           .fields = {{"Set-Cookie", "a"}, {"Set-Cookie", "b"}},
                           .latency = 5ms};
  const local::Delivery failed = local::NotSent(
      Error::Failure("connecting to localhost:3000", "refused"), started);
  for (const local::Delivery& delivery : {answered, failed}) {
    SCOPED_TRACE(delivery.status_code);
    boost::asio::io_context io;
    auto inspector = inspect::Inspector::Start(
        io.get_executor(),
        {.first_port = 0,
         .last_port = 0,
         .local_server = local::LocalServerAt(3000),
         .access_token = "0123456789abcdef"},
        std::make_shared<local::LocalHttpClient>(io.get_executor()));
    ASSERT_TRUE(inspector) << inspector.error().message();
    ExchangeRecorder recorder(*inspector);
    local::LocalRequest request = SomeRequest();
    const std::optional<SignatureVerdict> verdict = SignatureVerdict{
        .scheme = "github",
        .verdict = SignatureVerdict::Kind::kInvalid,
        .reason = "does not match the body"};
    const std::uint64_t ticket =
        recorder.Sending("push", "github", verdict, request);
    // Sending takes the request by mutable reference. The flag has to be set before the request
    // goes out, because the answer's fields are part of what is compared below.
    EXPECT_TRUE(request.keep_answer_fields);
    recorder.Ended(ticket, delivery);
    const tunnel::Message msg{.request_id = "r1",
                              .method = "POST",
                              .path = "/hook?x=1",
                              .provider = "github",
                              .event_type = "push"};
    // Take hands the request over once, and the second call finds nothing. The local copy has to
    // outlive ShowRelayed, which gets a pointer to it.
    const std::optional<SentRequest> sent = recorder.Take(ticket);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(recorder.Take(ticket)) << "kept after it was shown";

    CapturedJson out;
    ShowRelayed(out.output, msg, delivery, verdict, ticket, &*sent);
    const json::object line = out.Line();
    // The ticket is also the event's id in the inspector's store, which is how the same exchange
    // is found there.
    const inspect::SeenEvent* seen = (*inspector)->store().Find(ticket);
    ASSERT_NE(seen, nullptr);
    const json::object detail = inspect::DetailJson(*seen);
    for (const char* key :
         {"id", "event_type", "provider", "status", "latency_ms", "error",
          "replay_of", "signature", "request", "answer"}) {
      SCOPED_TRACE(key);
      // at() throws for a missing key, so a key absent from both objects fails the test instead of
      // comparing equal.
      EXPECT_EQ(line.at(key), detail.at(key));
    }
    // Compared with the message's own id, since the inspector was never given it.
    EXPECT_EQ(line.at("request_id"), "r1");
    (*inspector)->Stop();
  }
}

// A replay is shown from the stored event alone, without a recorder or a tunnel message. That is
// why its `request_id` must be null, while `id` 4 and `replay_of` 2 come from the event.
TEST(ShownEvent, AReplayLineShowsWhatItReplays) {
  inspect::SeenEvent replay{
      .id = 4,
      .event_type = "push",
      .provider = "github",
      .replay_of = 2,
      .request = {.method = "PUT",
                  .path = "/again",
                  .fields = {{"Host", "localhost:1"}},
                  .body = "cut",
                  .body_cut = true,
                  .added_fields = {"Host"}},
      .answer =
          local::Delivery{.status_code = 200, .body = "ok", .latency = 9ms}};
  CapturedJson out;
  ShowReplay(out.output, replay);
  const json::object line = out.Line();
  const json::object detail = inspect::DetailJson(replay);
  for (const char* key : {"id", "replay_of", "method", "path", "status",
                          "latency_ms", "request", "answer"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(line.at(key), detail.at(key));
  }
  EXPECT_TRUE(line.at("request_id").is_null());
}

TEST(ExchangeRecorder, IdsCountFromOneWithoutTheInspector) {
  ExchangeRecorder recorder;
  local::LocalRequest first = SomeRequest();
  local::LocalRequest second = SomeRequest();
  EXPECT_EQ(recorder.Sending("a", "", std::nullopt, first), 1u);
  EXPECT_EQ(recorder.Sending("b", "", std::nullopt, second), 2u);
  // An event that was not sent still uses up a number, so the ids shown stay distinct.
  EXPECT_EQ(recorder.IdForUnsent(), 3u);
  // The second request is taken while the first is still held and neither has ended, so entries
  // are found by id and not by order.
  const auto sent = recorder.Take(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "body \xfe\x01 end");
  EXPECT_EQ(sent->fields, second.headers);
  EXPECT_EQ(sent->added_fields, local::AddedFieldNames(second));
  // Two requests were sent and one was taken. The id given for the unsent event holds no entry, so
  // one remains.
  EXPECT_EQ(recorder.in_flight(), 1u);
}

// With the inspector on, an event it never saw has no id of its own.
TEST(ExchangeRecorder, TheInspectorGivesTheIds) {
  class Counter : public local::ExchangeWatcher {
   public:
    std::uint64_t Sending(std::string_view, std::string_view,
                          const std::optional<SignatureVerdict>&,
                          local::LocalRequest&) override {
      return 40 + ++sent;
    }
    void Ended(std::uint64_t ticket, const local::Delivery&) override {
      ended.push_back(ticket);
    }
    int sent = 0;
    std::vector<std::uint64_t> ended;
  };
  auto inspector = std::make_shared<Counter>();
  ExchangeRecorder recorder(inspector);
  local::LocalRequest request = SomeRequest();
  const std::uint64_t ticket = recorder.Sending("a", "", std::nullopt, request);
  EXPECT_EQ(ticket, 41u);
  recorder.Ended(ticket, {});
  EXPECT_EQ(inspector->ended, std::vector<std::uint64_t>{41});
  // The request is filed under the watcher's ticket, not under a number of the recorder's own.
  EXPECT_TRUE(recorder.Take(41));
  EXPECT_EQ(recorder.IdForUnsent(), std::nullopt);
}

}  // namespace
}  // namespace qv::cli
