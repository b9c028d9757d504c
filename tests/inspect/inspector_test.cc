// The inspector over loopback: its API and refusals, replays through the
// local client to a real local server, and the live stream.
#include "inspect/inspector.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "inspect/event_stream.h"
#include "inspect/internal/page_assets.h"
#include "inspect/internal/routes.h"
#include "local/request.h"
#include "signature/providers.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/local_harness.h"

namespace qv::inspect {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::LocalHarness;
using testing_support::FetchOptions;
using testing_support::FetchResult;
using testing_support::HttpFields;
using testing_support::HttpFixture;
using testing_support::HttpReply;

// Answers 201 with a field of its own and the request body echoed; "/slow"
// after a while, "/hold" after a longer while.
HttpReply Echo(const testing_support::HttpRequest& request) {
  HttpReply reply{
      .status = 201,
      .headers = {{"X-Answer", "yes"}, {"Content-Type", "text/plain"}},
      .body = "got " + request.body};
  if (request.target == "/slow") reply.delay = 300ms;
  if (request.target == "/hold") reply.delay = 1500ms;
  // The connection closes without an answer here, which the client reports as a 502 of its own
  // making.
  if (request.target == "/drop") reply.close_without_answer = true;
  return reply;
}

// SetUp hands this token to the inspector, and Api and StreamReader send it unless told otherwise.
constexpr std::string_view kToken = "test-token-0123456789abcdef";

// A connection to the inspector written to and read by hand: what it sends
// is up to the test, and what comes back is read until a text shows up.
class RawConnection {
 public:
  // The connect blocks and throws when it fails, so a constructed object has an open connection.
  // An idle one that sends nothing still takes one of the inspector's places.
  explicit RawConnection(int port) : socket_(io_) {
    socket_.connect({net::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(port)});
  }
  // A write error is dropped because the inspector may already have answered and closed. Tests
  // judge the connection by what ReadUntil returns and by closed().
  void Send(std::string_view text) {
    boost::system::error_code ignored;
    net::write(socket_, net::buffer(text), ignored);
  }
  // Everything read until `needle` was seen, the peer closed, or the time
  // ran out.
  std::string ReadUntil(std::string_view needle,
                        std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, and each round of the loop waits only for the time that
    // is left. Text from earlier calls stays in text_, so a needle that was already read returns
    // at once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && text_.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::array<char, 4096> chunk;
      // End of file and a reset both count as the peer closing. Another error, such as the abort
      // after a timeout, adds no text and leaves closed_ false.
      socket_.async_read_some(net::buffer(chunk), [&](auto ec, std::size_t n) {
        if (!ec) text_.append(chunk.data(), n);
        closed_ = ec == net::error::eof || ec == net::error::connection_reset;
      });
      // An io_context that ran out of work stays stopped, and without this restart the next
      // run_for would return at once without reading.
      io_.restart();
      io_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      // Not stopped means that the time ran out with the read still pending. Its handler refers to
      // chunk, which dies with this round of the loop, so the read is cancelled and the handler
      // run to its end first.
      if (!io_.stopped()) {
        socket_.cancel();
        io_.restart();
        io_.run();
      }
    }
    return text_;
  }
  bool closed() const { return closed_; }

 private:
  // The context is declared before the socket because the socket is built on it and must be
  // destroyed first.
  net::io_context io_;
  net::ip::tcp::socket socket_;
  std::string text_;
  bool closed_ = false;
};

// Follows the stream: the request is sent at once.
class StreamReader : public RawConnection {
 public:
  StreamReader(int port, const std::string& host,
               std::string_view token = kToken)
      : RawConnection(port) {
    // The token travels in the query here, not in an Authorization field, which a browser's
    // EventSource cannot set. This also makes each stream test cover the query form.
    Send("GET /api/stream?token=" + std::string(token) +
         " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: text/event-stream\r\n\r\n");
  }
};

// Puts a real local server, the harness that runs the coroutines and an inspector together for
// each test. Deliver plays the tunnel's part and Api plays the page's, so a test feeds events in
// on one side and reads them back over HTTP on the other. Event ids start at 1 in each test, and
// relayed events and replays share one count.
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests must take the number from port() and never
    // assume one.
    InspectorSettings settings{.first_port = 0,
                               .last_port = 0,
                               .local_server = local::LocalServerAt(local_.port()),
                               .access_token = std::string(kToken)};
    // The coroutine gets what it needs as parameters, because these are copied into its frame. The
    // captures of a coroutine lambda stay in the lambda object and could be gone when the
    // coroutine resumes.
    inspector_ = harness_.Run(
        [](net::any_io_executor executor, InspectorSettings settings,
           std::shared_ptr<local::LocalHttp> local,
           InspectorTest* test) -> net::awaitable<std::shared_ptr<Inspector>> {
          auto started =
              Inspector::Start(executor, settings, std::move(local),
                               [test](const SeenEvent& event) {
                                 // The callback and the test body can run on different threads, so
                                 // both take mu_ around replays_reported_.
                                 const std::lock_guard lock(test->mu_);
                                 test->replays_reported_.push_back(event.id);
                               });
          // A failed start becomes null here, and the assertion after Run then stops the test
          // before its body runs.
          co_return started ? *started : nullptr;
        }(harness_.io().get_executor(), settings, harness_.local(), this));
    ASSERT_NE(inspector_, nullptr);
  }
  void TearDown() override {
    // Stop is called from a coroutine in the harness, as Start was, and Run returns only once it
    // is done.
    harness_.Run(
        [](std::shared_ptr<Inspector> inspector) -> net::awaitable<bool> {
          inspector->Stop();
          co_return true;
        }(inspector_));
  }

  int port() const { return inspector_->port(); }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Sends an event to the local server as the tunnel does: the watcher sees
  // the request, then how it ended.
  void Deliver(std::string method, std::string path, local::HeaderList fields,
               std::string body, std::string event_type = "push",
               std::optional<SignatureVerdict> signature = std::nullopt) {
    // The builder may refuse the method, path or fields. The assertion then leaves Deliver only,
    // and the calling test goes on without the event.
    auto request = local::BuildLocalRequest(method, path, fields,
                                            std::move(body), local_.port());
    ASSERT_TRUE(request);
    harness_.Run(
        [](std::shared_ptr<Inspector> inspector,
           std::shared_ptr<local::LocalHttpClient> local,
           local::LocalRequest request, std::string event_type,
           std::optional<SignatureVerdict> signature) -> net::awaitable<bool> {
          // Sending must come before the exchange: it needs the request that is moved away below,
          // and it returns the ticket that ties the later Ended call to this event. The provider
          // is "github" for every delivered event.
          const std::uint64_t ticket =
              inspector->Sending(event_type, "github", signature, request);
          // The start time is copied out first because the request is moved into Exchange, and
          // DeliveryOf needs the time along with the result.
          const auto started = request.started;
          inspector->Ended(
              ticket, local::DeliveryOf(
                          co_await local->Exchange(std::move(request)), started));
          co_return true;
        }(inspector_, harness_.local(), std::move(*request), event_type,
                                                      std::move(signature)),
        20s);
  }

  // A request to the inspector with its Host and token, unless `fields`
  // name their own.
  FetchResult Api(std::string method, std::string target, std::string body = "",
                  HttpFields fields = {}) {
    // Naming a field is enough to keep the default out, even with an empty value, which is how a
    // test sends an empty Host. The names are compared exactly, so tests must write "Host" and
    // "Authorization" in this case.
    bool has_host = false;
    bool has_authorization = false;
    for (const auto& [name, value] : fields) {
      has_host |= name == "Host";
      has_authorization |= name == "Authorization";
    }
    if (!has_host) fields.emplace_back("Host", own_host());
    if (!has_authorization)
      fields.emplace_back("Authorization", "Bearer " + std::string(kToken));
    // Each POST is marked as JSON, with or without a body. Tests that need another type, or none,
    // call Fetch directly.
    if (!body.empty() || method == "POST")
      fields.emplace_back("Content-Type", "application/json");
    return testing_support::Fetch(port(),
                                  FetchOptions{.method = std::move(method),
                                               .target = std::move(target),
                                               .headers = std::move(fields),
                                               .body = std::move(body),
                                               .timeout = 10s});
  }

  // For calls that must give status 200 and a JSON object. The checks are EXPECT because an ASSERT
  // cannot be used in a function that returns a value. An unreadable answer gives an empty object,
  // and a later at() on it throws, which also fails the test.
  json::object ApiJson(std::string method, std::string target,
                       std::string body = "") {
    const FetchResult result = Api(method, target, body);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.Header("Content-Type"), "application/json");
    json::error_code ec;
    json::value value = json::parse(result.body, ec);
    if (ec || !value.is_object()) return {};
    return value.as_object();
  }

  // Members are destroyed in reverse order, so the inspector is released before the harness it
  // runs on, and the harness before the local server it talks to.
  HttpFixture local_{Echo};
  LocalHarness harness_;
  std::shared_ptr<Inspector> inspector_;
  std::mutex mu_;
  std::vector<std::uint64_t> replays_reported_;
};

TEST_F(InspectorTest, ListsEventsNewestFirstWithTheRequestSentAndTheAnswer) {
  Deliver("POST", "/hook?a=1", {{"x-github-event", "push"}}, R"({"n":1})");
  Deliver("GET", "/second", {}, "", "ping");

  const json::object list = ApiJson("GET", "/api/events");
  const json::array& events = list.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  // Ids count up from 1 while the list runs from newest to oldest, so the second delivery comes
  // first.
  EXPECT_EQ(events[0].at("id"), 2);
  EXPECT_EQ(events[0].at("event_type"), "ping");
  const json::object& first = events[1].as_object();
  EXPECT_EQ(first.at("id"), 1);
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("path"), "/hook?a=1");
  EXPECT_EQ(first.at("provider"), "github");
  EXPECT_EQ(first.at("status"), 201);
  EXPECT_TRUE(first.at("latency_ms").is_int64());
  EXPECT_TRUE(first.at("replay_of").is_null());
  EXPECT_TRUE(first.at("error").is_null());
  EXPECT_EQ(first.at("time").as_string().size(), 24u);  // ISO 8601, UTC, ms

  const json::object detail = ApiJson("GET", "/api/events/1");
  const json::object& request = detail.at("request").as_object();
  const json::object& sent = request.at("headers").as_object();
  // The fields as the local server got them, the client's own included.
  EXPECT_EQ(sent.at("Host").as_string(),
            "localhost:" + std::to_string(local_.port()));
  // The field was given as "x-github-event", so this also pins the capitalised form in which names
  // are sent and shown.
  EXPECT_EQ(sent.at("X-Github-Event"), "push");
  EXPECT_EQ(sent.at("Content-Type"), "application/json");
  // The body {"n":1} is seven bytes long.
  EXPECT_EQ(sent.at("Content-Length"), "7");
  EXPECT_TRUE(sent.contains("User-Agent"));
  EXPECT_EQ(request.at("body"), R"({"n":1})");
  EXPECT_EQ(request.at("body_cut"), false);
  // Only what the client added when sending is listed, in the order sent. Content-Type was not
  // given by this test either, yet it does not count as added here.
  EXPECT_EQ(request.at("added_fields"),
            json::parse(R"(["Host","User-Agent","Accept-Encoding",)"
                        R"("Content-Length"])"));
  const json::object& answer = detail.at("answer").as_object();
  EXPECT_EQ(answer.at("status"), 201);
  EXPECT_EQ(answer.at("headers").at("X-Answer"), "yes");
  EXPECT_EQ(answer.at("body"), R"(got {"n":1})");
  EXPECT_TRUE(answer.at("error").is_null());
}

TEST_F(InspectorTest, ShowsTheSignatureVerdictInTheListAndTheDetail) {
  using Kind = SignatureVerdict::Kind;
  // The four deliveries get ids 1 to 4 in this order, and the table below relies on it. The first
  // passes no verdict at all, which is not the same as a verdict of unsigned: one shows as null,
  // the other as an object.
  Deliver("POST", "/none", {}, "{}", "push");
  Deliver(
      "POST", "/bad", {}, "{}", "push",
      SignatureVerdict{"github", Kind::kInvalid, "does not match the body"});
  Deliver("POST", "/good", {}, "{}", "push",
          SignatureVerdict{"stripe", Kind::kValid, ""});
  Deliver("POST", "/plain", {}, "{}", "push",
          SignatureVerdict{"", Kind::kUnsigned, ""});

  struct Case {
    std::uint64_t id;
    std::string_view want;  // the "signature" member, as JSON
  };
  const Case cases[] = {
      {1, "null"},
      {2, R"({"scheme":"github","verdict":"invalid",)"
          R"("reason":"does not match the body"})"},
      {3, R"({"scheme":"stripe","verdict":"valid","reason":null})"},
      {4, R"({"scheme":null,"verdict":"unsigned","reason":null})"},
  };
  const json::array events =
      ApiJson("GET", "/api/events").at("events").as_array();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    // The list is newest first, so with four events id 1 is at index 3 and id 4 at index 0. Empty
    // scheme and reason texts must come out as null, not as empty strings.
    EXPECT_EQ(events[4 - id].at("signature"), json::parse(want));
    EXPECT_EQ(
        ApiJson("GET", "/api/events/" + std::to_string(id)).at("signature"),
        json::parse(want));
  }
}

TEST_F(InspectorTest, AFailedExchangeShowsItsFailure) {
  // The port only completes the request. Nothing is sent to it, since the failure is handed to
  // Ended by hand below.
  HttpFixture gone;
  const int closed = gone.port();
  auto request = local::BuildLocalRequest("POST", "/x", {}, "", closed);
  ASSERT_TRUE(request);
  // Ended as the tunnel ends an exchange that failed.
  harness_.Run([](std::shared_ptr<Inspector> inspector,
                  local::LocalRequest request) -> net::awaitable<bool> {
    const auto ticket = inspector->Sending("push", "", std::nullopt, request);
    // The post gives the executor a turn between the two calls, so that Ended does not follow
    // Sending within one uninterrupted step, just as with a real exchange.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    inspector->Ended(ticket, {.status_code = 502,
                              .body = R"({"error":"refused"})",
                              .failure = "refused"});
    co_return true;
  }(inspector_, std::move(*request)));
  const json::object detail = ApiJson("GET", "/api/events/1");
  // The failure appears twice, on the event itself for the list and inside its answer for the
  // detail. The 502 and its body are kept as given.
  EXPECT_EQ(detail.at("status"), 502);
  EXPECT_EQ(detail.at("error"), "refused");
  EXPECT_EQ(detail.at("answer").at("error"), "refused");
  EXPECT_EQ(detail.at("answer").at("body"), R"({"error":"refused"})");
}

// A 502 made by the client reads the same for a relayed event and for its
// replay: the error object that the sender got.
TEST_F(InspectorTest, AFailedReplayShowsTheSame502AsTheEvent) {
  // The local server closes without answering both times, first for the event with id 1 and then
  // for its replay.
  Deliver("POST", "/drop", {}, "{}");
  const json::object replay = ApiJson("POST", "/api/events/1/replay", "{}");
  for (const json::object& event :
       {ApiJson("GET", "/api/events/1"), replay}) {
    SCOPED_TRACE(event.at("id").as_int64());
    EXPECT_EQ(event.at("status"), 502);
    const json::string& failure = event.at("error").as_string();
    EXPECT_FALSE(failure.empty());
    // The body must be exactly the error object built from the failure text, so the two places
    // cannot drift apart.
    EXPECT_EQ(event.at("answer").at("body").as_string(),
              json::serialize(json::object{{"error", failure}}));
  }
}

TEST_F(InspectorTest, BytesThatAreNotUtf8ShowAsReplacements) {
  // The length is passed because the text holds a zero byte, which would otherwise end it after
  // two bytes.
  Deliver("POST", "/bin", {{"X-Raw", "caf\xE9"}}, std::string("a\xFF\x00z", 4));
  const json::object detail = ApiJson("GET", "/api/events/1");
  // One bad byte turns into the three bytes of U+FFFD, so four bytes become six: a, three for the
  // replacement, the zero byte and z. The zero byte is valid UTF-8 and stays. In the header, the
  // lone E9 at the end also becomes one replacement.
  EXPECT_EQ(detail.at("request").at("body").as_string(),
            std::string("a\xEF\xBF\xBD\x00z", 6));
  EXPECT_EQ(detail.at("request").at("headers").at("X-Raw"), "caf\xEF\xBF\xBD");
}

// The Host must be a loopback name with the inspector's own port, for the page as well as the API.
// The Origin matters only to requests that change something, and there it must be http with an
// accepted host and the same port. It need not equal the Host: localhost is accepted while the
// Host says 127.0.0.1.
TEST_F(InspectorTest, RefusesOtherHostsAndOrigins) {
  Deliver("POST", "/hook", {}, "{}");
  const std::string p = std::to_string(port());
  struct Case {
    std::string method, target, host, origin;
    int status;
  } cases[] = {
      {"GET", "/api/events", "127.0.0.1:" + p, "", 200},
      {"GET", "/api/events", "localhost:" + p, "", 200},
      {"GET", "/api/events", "LOCALHOST:" + p, "", 200},
      {"GET", "/api/events", "[::1]:" + p, "", 200},
      // A page of another site whose name was made to point here.
      {"GET", "/api/events", "evil.example:" + p, "", 403},
      {"GET", "/", "evil.example:" + p, "", 403},
      {"GET", "/api/stream", "evil.example", "", 403},
      {"GET", "/api/events", "127.0.0.1", "", 403},
      {"GET", "/api/events", "127.0.0.1:1" + p, "", 403},
      {"GET", "/api/events", "", "", 403},
      // Reading from another origin is the browser's to refuse (no CORS
      // field is ever sent); changing anything is refused here.
      {"GET", "/api/events", "127.0.0.1:" + p, "http://evil.example", 200},
      {"DELETE", "/api/events", "127.0.0.1:" + p, "http://evil.example", 403},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p, "http://evil.example",
       403},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p, "null", 403},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p,
       "http://127.0.0.1:" + p + ".evil.example", 403},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p,
       "https://127.0.0.1:" + p, 403},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p,
       "http://localhost:" + p, 200},
      {"POST", "/api/events/1/replay", "127.0.0.1:" + p, "", 200},
  };
  for (const Case& c : cases) {
    // The row's Host is always passed on, so Api does not put its own in place of an empty one. An
    // empty origin leaves the field out, as a client that is not a browser would.
    HttpFields fields{{"Host", c.host}};
    if (!c.origin.empty()) fields.emplace_back("Origin", c.origin);
    const FetchResult result = Api(c.method, c.target, "", fields);
    EXPECT_EQ(result.status, c.status)
        << c.method << " " << c.target << " Host " << c.host << " Origin "
        << c.origin << ": " << result.body;
    EXPECT_FALSE(result.Header("Access-Control-Allow-Origin"));
    if (c.status == 403) {
      EXPECT_TRUE(json::parse(result.body).as_object().contains("error"));
    }
  }
  // Two Host fields, the first one its own: which server is meant is
  // unclear.
  EXPECT_EQ(Api("GET", "/api/events", "",
                {{"Host", own_host()}, {"Host", "evil.example:" + p}})
                .status,
            400);
  // Nothing refused was carried out: one replay each from the last two rows.
  EXPECT_EQ(local_.requests().size(), 3u);
}

TEST_F(InspectorTest, TheApiNeedsTheTokenAndThePageDoesNot) {
  Deliver("POST", "/hook", {}, "{}");
  const std::string token(kToken);
  std::string near = token;
  // This token differs only in its last character and has the right length, so a comparison that
  // stops early or looks only at the length would be caught.
  near.back() = near.back() == 'f' ? 'e' : 'f';
  // The scheme name is accepted in either case, but it must be Bearer. In the query the token may
  // follow other parameters, and its name must match in full, so "tokens" does not count. An
  // unknown API path also gives 401, not 404, so a caller without the token cannot learn which
  // paths exist.
  struct Case {
    std::string method, target, authorization;
    int status;
  } cases[] = {
      {"GET", "/api/events", "", 401},
      {"GET", "/api/events", "Bearer " + near, 401},
      {"GET", "/api/events", "Bearer " + token.substr(1), 401},
      {"GET", "/api/events", "Bearer " + token + "0", 401},
      {"GET", "/api/events", "Basic " + token, 401},
      {"GET", "/api/events", token, 401},
      {"GET", "/api/events", "Bearer " + token, 200},
      {"GET", "/api/events", "bearer " + token, 200},
      {"GET", "/api/events?token=" + token, "", 200},
      {"GET", "/api/events?x=1&token=" + token, "", 200},
      {"GET", "/api/events?token=" + near, "", 401},
      {"GET", "/api/events?tokens=" + token, "", 401},
      {"GET", "/api/events/1", "", 401},
      {"GET", "/api/info", "", 401},
      {"GET", "/api/stream", "", 401},
      {"GET", "/api/nothing", "", 401},
      {"POST", "/api/events/1/replay", "", 401},
      {"DELETE", "/api/events", "", 401},
  };
  for (const Case& c : cases) {
    HttpFields fields{{"Host", own_host()},
                      {"Content-Type", "application/json"}};
    if (!c.authorization.empty())
      fields.emplace_back("Authorization", c.authorization);
    // Fetch is called directly because Api would add the token wherever a row leaves it out.
    const FetchResult result = testing_support::Fetch(
        port(), FetchOptions{.method = c.method,
                             .target = c.target,
                             .headers = fields,
                             .body = "{}"});
    EXPECT_EQ(result.status, c.status)
        << c.method << " " << c.target << " [" << c.authorization << "]";
    if (c.status == 401) {
      // An error and nothing else: no event, and never the token.
      const json::value error = json::parse(result.body);
      EXPECT_EQ(error.as_object().size(), 1u) << result.body;
      EXPECT_TRUE(error.as_object().contains("error"));
      EXPECT_EQ(result.body.find(token), std::string::npos);
    }
  }
  // The page's own files hold no data and need no token.
  for (const PageAsset& asset : PageAssets()) {
    const FetchResult result = testing_support::Fetch(
        port(), FetchOptions{.target = std::string(asset.path),
                             .headers = {{"Host", own_host()}}});
    EXPECT_EQ(result.status, 200) << asset.path;
  }
  // Nothing refused was carried out.
  EXPECT_EQ(local_.requests().size(), 1u);
  EXPECT_EQ(ApiJson("GET", "/api/events").at("events").as_array().size(), 1u);
}

// A refused request is answered from its header alone: the test sends the
// header of a 39 MiB body and no byte of it.
TEST_F(InspectorTest, RefusesBeforeReadingTheBody) {
  Deliver("POST", "/hook", {}, "{}");
  const std::string p = std::to_string(port());
  const std::string bearer = "Authorization: Bearer " + std::string(kToken);
  // Each row breaks one rule only. The one without a token carries the inspector's own origin, so
  // its 401 cannot come from the origin check.
  struct Case {
    std::string what, fields;
    int status;
  } cases[] = {
      {"a foreign origin", bearer + "\r\nOrigin: http://evil.example", 403},
      {"no token", "Origin: http://127.0.0.1:" + p, 401},
      {"not JSON", bearer + "\r\nContent-Type: text/plain", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(port());
    std::string head = "POST /api/events/1/replay HTTP/1.1\r\nHost: " +
                       own_host() + "\r\n" + c.fields + "\r\n";
    // The JSON type is added unless the row sets its own, so the first two rows cannot be refused
    // for their type.
    if (c.fields.find("Content-Type") == std::string::npos)
      head += "Content-Type: application/json\r\n";
    // 39 times 1,048,576 is 40,894,464. An inspector that waited for the body would send nothing,
    // and the read below would time out with an empty answer.
    connection.Send(head + "Content-Length: 40894464\r\n\r\n");
    const std::string answer = connection.ReadUntil("}", 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << answer;
    // The connection has to close because the announced body was never read, and its bytes would
    // otherwise be taken for the next request.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(local_.requests().size(), 1u);
}

TEST_F(InspectorTest, TurnsAwayConnectionsPastItsLimit) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  // These connections send nothing and are held open by the vector, so together they use up every
  // place.
  for (std::size_t i = 0; i < HttpServer::kMaxConnections; ++i)
    idle.push_back(std::make_unique<RawConnection>(port()));
  RawConnection one_more(port());
  // Read until the inspector closes it.
  const std::string answer = one_more.ReadUntil("no such text", 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_TRUE(one_more.closed());
  // The events still go to the local server meanwhile.
  Deliver("POST", "/hook", {}, "{}");
  EXPECT_EQ(local_.requests().size(), 1u);
  // An idle connection gone, its place can be taken.
  idle.pop_back();
  int status = 0;
  // The inspector notices the closed connection a little later, so the test asks up to 50 times
  // with 20 ms between, about one second of waiting. Each attempt needs a free connection itself.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = Api("GET", "/api/events").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(InspectorTest, TurnsAwayFollowersPastItsLimit) {
  std::vector<std::unique_ptr<StreamReader>> followers;
  for (std::size_t i = 0; i < Routes::kMaxFollowers; ++i) {
    followers.push_back(std::make_unique<StreamReader>(port(), own_host()));
    // Waiting for the first line of the stream makes sure that this follower has joined before the
    // next one connects. Without it the extra one could arrive while a place is still free.
    ASSERT_NE(followers.back()->ReadUntil("retry:", 5s).find("retry:"),
              std::string::npos);
  }
  StreamReader one_more(port(), own_host());
  EXPECT_TRUE(one_more.ReadUntil("}", 5s).starts_with("HTTP/1.1 503"));
  // Destroying the reader closes its socket, which is how a page that was shut looks to the
  // inspector.
  followers.pop_back();
  bool joined = false;
  for (int i = 0; i < 50 && !joined; ++i) {
    // Every attempt opens a new stream, since one that was refused cannot join later. The reader
    // closes at the end of each round.
    StreamReader again(port(), own_host());
    joined = again.ReadUntil("retry:", 5s).find("retry:") != std::string::npos;
    if (!joined) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(joined);
}

TEST_F(InspectorTest, ReplaysInFlightAreBounded) {
  Deliver("POST", "/hold", {}, "{}");
  std::vector<std::future<FetchResult>> replays;
  // Each call blocks until its replay is answered, so each needs a thread of its own. If an
  // assertion below fails, the futures still wait for their calls when destroyed, so no thread
  // outlives the fixture.
  for (std::size_t i = 0; i < Routes::kMaxReplays; ++i) {
    replays.push_back(std::async(std::launch::async, [this] {
      return Api("POST", "/api/events/1/replay", "{}");
    }));
  }
  // All of them at the local server, none answered yet.
  for (int i = 0; i < 250 && local_.requests().size() < 1 + replays.size();
       ++i)
    std::this_thread::sleep_for(4ms);
  ASSERT_EQ(local_.requests().size(), 1 + replays.size());
  const FetchResult refused = Api("POST", "/api/events/1/replay", "{}");
  EXPECT_EQ(refused.status, 429) << refused.body;
  // The call itself gives 200 although the local server answered 201. That status is a member of
  // the returned object.
  for (auto& replay : replays) EXPECT_EQ(replay.get().status, 200);
  // Their places are free again.
  EXPECT_EQ(Api("POST", "/api/events/1/replay", "{}").status, 200);
}

// The list is cleared while a replay is on its way: the replay still
// answers with what happened, and its line is written.
TEST_F(InspectorTest, AReplayReportsItsEndWhenItsEventIsClearedMeanwhile) {
  Deliver("POST", "/hold", {}, R"({"n":1})");
  auto replay = std::async(std::launch::async, [this] {
    return Api("POST", "/api/events/1/replay", "{}");
  });
  // The event must be cleared after the replay went out and before its answer. The second request
  // at the local server marks that moment, and "/hold" keeps the answer back for 1.5 seconds.
  for (int i = 0; i < 250 && local_.requests().size() < 2; ++i)
    std::this_thread::sleep_for(4ms);
  ASSERT_EQ(local_.requests().size(), 2u);
  EXPECT_EQ(Api("DELETE", "/api/events").status, 204);
  const FetchResult result = replay.get();
  ASSERT_EQ(result.status, 200) << result.body;
  const json::object answer = json::parse(result.body).as_object();
  EXPECT_EQ(answer.at("id"), 2);
  // The new event went with the list, so the answer says it is not stored, yet it still carries
  // the request, the status and the body.
  EXPECT_EQ(answer.at("stored"), false);
  EXPECT_EQ(answer.at("status"), 201);
  EXPECT_EQ(answer.at("request").at("body"), R"({"n":1})");
  EXPECT_EQ(answer.at("answer").at("body"), R"(got {"n":1})");
  {
    // The test does not wait for the callback here, so it relies on the id being reported before
    // the HTTP answer is sent.
    const std::lock_guard lock(mu_);
    EXPECT_EQ(replays_reported_, std::vector<std::uint64_t>{2});
  }
  EXPECT_TRUE(ApiJson("GET", "/api/events").at("events").as_array().empty());
}

TEST_F(InspectorTest, AReplaySendsTheSameRequestAgain) {
  Deliver("POST", "/hook?a=1",
          {{"X-Hub-Signature-256", "sha256=00"}, {"Accept-Encoding", "br"}},
          R"({"n":1})");
  // The event asked for its own encoding: the client added no
  // Accept-Encoding, nor a User-Agent where the event had one.
  Deliver("POST", "/own", {{"User-Agent", "sender/1"}, {"Accept-Encoding", "br"}},
          "");
  EXPECT_EQ(ApiJson("GET", "/api/events/2").at("request").at("added_fields"),
            json::parse(R"(["Host","Content-Length"])"));
  // An empty object changes nothing, and with no secret given the signature field is not touched
  // either.
  const json::object replay = ApiJson("POST", "/api/events/1/replay", "{}");
  EXPECT_EQ(replay.at("id"), 3);
  EXPECT_EQ(replay.at("stored"), true);
  EXPECT_EQ(replay.at("replay_of"), 1);
  EXPECT_EQ(replay.at("status"), 201);
  EXPECT_EQ(replay.at("answer").at("body"), R"(got {"n":1})");
  EXPECT_TRUE(replay.at("resigned").is_null());

  const auto requests = local_.requests();
  // Index 0 is the event that was replayed, 1 the request to "/own" and 2 the replay. Comparing
  // all the headers covers the old signature and the fields that the client adds again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, requests[0].method);
  EXPECT_EQ(requests[2].target, requests[0].target);
  EXPECT_EQ(requests[2].headers, requests[0].headers);
  EXPECT_EQ(requests[2].body, requests[0].body);
  {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(replays_reported_, std::vector<std::uint64_t>{3});
  }
  const json::array events =
      ApiJson("GET", "/api/events").at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("replay_of"), 1);
}

TEST_F(InspectorTest, AReplayTakesTheGivenChanges) {
  Deliver("POST", "/hook", {{"X-Old", "1"}}, R"({"n":1})");
  // The given headers take the place of the stored ones as a set and are not merged with them,
  // which is why X-Old must be gone below. A member the inspector does not know is ignored.
  const json::object replay =
      ApiJson("POST", "/api/events/1/replay",
              R"({"method":"PUT","path":"/other?x=1","headers":{"X-New":"2"},)"
              R"("body":"changed","unknown":true})");
  EXPECT_EQ(replay.at("request").at("method"), "PUT");
  const auto requests = local_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = requests[1];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/other?x=1");
  EXPECT_EQ(sent.body, "changed");
  EXPECT_EQ(sent.Header("X-New"), "2");
  EXPECT_FALSE(sent.Header("X-Old"));
  // The client works out the length again for the new body: "changed" has seven bytes. The Host is
  // its own as well, although the replay named neither field.
  EXPECT_EQ(sent.Header("Content-Length"), "7");
  EXPECT_EQ(sent.Header("Host"), "localhost:" + std::to_string(local_.port()));
}

TEST_F(InspectorTest, BadRequestsGetAnErrorAndSendNothing) {
  // This stored event makes the replay rows meaningful: with id 1 present, they fail for the
  // reason in the row and not because the event is missing.
  Deliver("POST", "/hook", {}, "{}");
  // An id must be digits only, so "x" and "01x" give 404, as an unknown id does. A known path with
  // the wrong method gives 405. A header value with a line break is refused, since it would
  // otherwise put a second field into the request.
  struct Case {
    std::string method, target, content_type, body;
    int status;
  } cases[] = {
      {"POST", "/api/events/1/replay", "text/plain", "{}", 415},
      {"POST", "/api/events/1/replay", "", "", 415},
      {"POST", "/api/events/9/replay", "application/json", "{}", 404},
      {"POST", "/api/events/x/replay", "application/json", "{}", 404},
      {"GET", "/api/events/9", "", "", 404},
      {"GET", "/api/events/01x", "", "", 404},
      {"GET", "/nothing-here", "", "", 404},
      {"POST", "/api/events/1/replay", "application/json", "{", 400},
      {"POST", "/api/events/1/replay", "application/json", "[]", 400},
      {"POST", "/api/events/1/replay", "application/json", R"({"headers":[]})",
       400},
      {"POST", "/api/events/1/replay", "application/json",
       R"({"headers":{"X":1}})", 400},
      {"POST", "/api/events/1/replay", "application/json",
       R"({"method":"NOT A METHOD"})", 400},
      {"POST", "/api/events/1/replay", "application/json",
       R"({"headers":{"X":"a\r\nInjected: 1"}})", 400},
      {"POST", "/api/events/1/replay", "application/json", R"({"resign":"no"})",
       400},
      {"GET", "/api/events/1/replay", "", "", 405},
      {"PUT", "/api/events", "", "", 405},
      {"POST", "/api/stream", "application/json", "{}", 405},
  };
  for (const Case& c : cases) {
    HttpFields fields{{"Host", own_host()},
                      {"Authorization", "Bearer " + std::string(kToken)}};
    // An empty type leaves the field out, which Api would not do for a POST.
    if (!c.content_type.empty())
      fields.emplace_back("Content-Type", c.content_type);
    const FetchResult result =
        testing_support::Fetch(port(), FetchOptions{.method = c.method,
                                                    .target = c.target,
                                                    .headers = fields,
                                                    .body = c.body});
    EXPECT_EQ(result.status, c.status)
        << c.method << " " << c.target << " " << c.body << ": " << result.body;
    json::error_code ec;
    const json::value error = json::parse(result.body, ec);
    EXPECT_TRUE(!ec && error.is_object() && error.as_object().contains("error"))
        << result.body;
  }
  EXPECT_EQ(local_.requests().size(), 1u);
}

TEST_F(InspectorTest, DeleteClearsTheList) {
  Deliver("POST", "/hook", {}, "{}");
  // A 204 has no body, so this goes through Api and not ApiJson, which expects 200 and an object.
  EXPECT_EQ(Api("DELETE", "/api/events").status, 204);
  EXPECT_TRUE(ApiJson("GET", "/api/events").at("events").as_array().empty());
  EXPECT_EQ(Api("GET", "/api/events/1").status, 404);
}

TEST_F(InspectorTest, ThePageComesFromTheProgramWithAStrictPolicy) {
  struct Case {
    std::string target, type;
  } cases[] = {{"/", "text/html"},
               {"/inspector.js", "text/javascript"},
               {"/inspector.css", "text/css"}};
  for (const Case& c : cases) {
    const FetchResult result = Api("GET", c.target);
    EXPECT_EQ(result.status, 200) << c.target;
    // Only the start of the type is compared, so a charset may follow it.
    EXPECT_TRUE(result.Header("Content-Type")->starts_with(c.type)) << c.target;
    EXPECT_FALSE(result.body.empty());
    const auto policy = result.Header("Content-Security-Policy");
    ASSERT_TRUE(policy) << c.target;
    // Scripts may load only from the inspector's own origin and inline code is ruled out, so the
    // page has to keep its script and style in separate files.
    EXPECT_NE(policy->find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy->find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(result.Header("X-Content-Type-Options"), "nosniff");
  }
  const json::object info = ApiJson("GET", "/api/info");
  EXPECT_EQ(info.at("local_port"), local_.port());
  // The signature fields a replay signs again: the page's hint reads them
  // here.
  json::array fields;
  // The expected list is built from the provider table itself, so it follows the table's order and
  // content. The count of six below is what notices a field being added or removed.
  for (const auto& [field, scheme] : signature::SignatureFields())
    fields.push_back(json::object{{"field", field}, {"scheme", scheme}});
  EXPECT_EQ(info.at("signature_fields"), fields);
  EXPECT_EQ(fields.size(), 6u);
}

TEST_F(InspectorTest, TheStreamTellsOfEachArrivalAndAnswer) {
  StreamReader stream(port(), own_host());
  // Waiting for this first line before delivering matters: an event that arrives before the page
  // has joined the stream could be missed.
  EXPECT_NE(stream.ReadUntil("retry:", 5s).find("text/event-stream"),
            std::string::npos);
  Deliver("POST", "/slow", {}, "{}");
  const std::string text = stream.ReadUntil("\"status\":201", 5s);
  // The event is told twice, first with a null status on arrival and again with 201 once answered.
  // The 300 ms delay of "/slow" keeps the two apart, and both searches start at the first message
  // about event 1.
  const auto arrived = text.find(R"(data: {"id":1,)");
  ASSERT_NE(arrived, std::string::npos) << text;
  EXPECT_NE(text.find(R"("status":null)", arrived), std::string::npos);
  EXPECT_NE(text.find(R"("status":201)", arrived), std::string::npos);
  EXPECT_EQ(Api("DELETE", "/api/events").status, 204);
  EXPECT_NE(stream.ReadUntil("event: cleared\ndata: {}\n\n", 5s)
                .find("event: cleared\ndata: {}\n\n"),
            std::string::npos);
}

// Whole seconds, the unit of the signature timestamps passed to the providers below.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The handler's check at the local server, by each provider's own rule: the
// edited replay verifies, with a fresh timestamp; sent as stored it does not;
// signed with another secret it does not. The secret shows nowhere.
TEST_F(InspectorTest, AnEditedReplayIsReSignedForItsProvider) {
  constexpr std::string_view kOriginal = R"({"n":1})";
  const std::string edited = R"({"n":2,"note":"edited"})";
  std::string everything_shown;  // every API answer, to look for the secret
  StreamReader stream(port(), own_host());
  // Follows the inspector's own counting: each delivery and each replay takes one id, so it is
  // raised after every one of them.
  std::uint64_t id = 0;
  for (const providers::Provider& provider : providers::kProviders) {
    SCOPED_TRACE(provider.label);
    // The original is signed with a fixed time long past, so a fresh signature can be told from
    // the stored one.
    Deliver("POST", "/hook",
            provider.sign(provider.secret, kOriginal, 1700000000),
            std::string(kOriginal));
    const std::uint64_t stored = ++id;
    // Replays the stored event with the edited body and, if given, a secret. It returns whether
    // the local server's check passed and what the API answered. The check always uses the
    // provider's real secret, whatever secret the replay was signed with.
    const auto replay = [&](const std::string& extra) {
      json::object body{{"body", edited}};
      if (!extra.empty()) body["secret"] = extra;
      const std::int64_t before = UnixNow();
      const FetchResult result =
          Api("POST", "/api/events/" + std::to_string(stored) + "/replay",
              json::serialize(body));
      ++id;
      everything_shown += result.body;
      EXPECT_EQ(result.status, 200) << result.body;
      const auto sent = local_.requests().back();
      EXPECT_EQ(sent.body, edited);
      bool verified = false;
      // The clock may tick during the call, so each second from before it to now is tried. If the
      // call began at 100 and it is now 102, the check runs for 100, 101 and 102 until one passes.
      for (std::int64_t now = before; now <= UnixNow() && !verified; ++now)
        verified = provider.verify(sent.headers, provider.secret, edited, now);
      return std::pair{verified, json::parse(result.body).as_object()};
    };
    // A replay is checked with the secret it was signed with.
    const json::value valid = {
        {"scheme", provider.scheme}, {"verdict", "valid"}, {"reason", nullptr}};
    const auto [resigned, answer] = replay(provider.secret);
    EXPECT_TRUE(resigned);
    EXPECT_EQ(answer.at("resigned"), json::value(provider.scheme));
    EXPECT_TRUE(answer.at("resign_note").is_null());
    EXPECT_EQ(answer.at("signature"), valid);

    // The stored signature was made for the original body, so it cannot match the edited one.
    // Without a secret there is nothing to check it with, and the verdict is null.
    const auto [unsigned_, plain] = replay("");  // no secret: as stored
    EXPECT_FALSE(unsigned_);
    EXPECT_TRUE(plain.at("resigned").is_null());
    EXPECT_TRUE(plain.at("signature").is_null());
    EXPECT_EQ(local_.requests().back().Header("Content-Length"),
              std::to_string(edited.size()));

    // Base64, as a Standard Webhooks secret must be.
    const auto [wrong, other] = replay("bm90IHRoZSBzZWNyZXQ=");
    // The local server refuses this one while the inspector calls it valid, because the inspector
    // checks with the same wrong secret it signed with.
    EXPECT_FALSE(wrong);
    EXPECT_EQ(other.at("resigned"), json::value(provider.scheme));
    EXPECT_EQ(other.at("signature"), valid);

    // "resign": false sends the stored signature fields untouched.
    const FetchResult kept =
        Api("POST", "/api/events/" + std::to_string(stored) + "/replay",
            json::serialize(
                json::object{{"secret", provider.secret}, {"resign", false}}));
    ++id;
    everything_shown += kept.body;
    EXPECT_EQ(kept.status, 200);
    const auto requests = local_.requests();
    // The last five requests are the delivery, the three replays above and this one, so the
    // delivery is at size minus 5. Equal headers show that the old signature was sent again as it
    // was.
    EXPECT_EQ(requests.back().headers, requests[requests.size() - 5].headers);
    EXPECT_TRUE(json::parse(kept.body).at("resigned").is_null());
    // The stored body with its old signature: it matches, but a timestamp
    // signed long ago is stale.
    const bool is_timed =
        provider.scheme != "github" && provider.scheme != "shopify";
    EXPECT_EQ(json::parse(kept.body).at("signature").at("verdict"),
              is_timed ? "stale" : "valid");
    everything_shown += Api("GET", "/api/events").body;
    // Reads the detail of this provider's delivery and its four replays, so that a secret stored
    // with an event would show up.
    for (std::uint64_t i = stored; i <= id; ++i)
      everything_shown += Api("GET", "/api/events/" + std::to_string(i)).body;
  }
  // A secret given for a request that carries no signature says so.
  Deliver("POST", "/plain", {}, "{}");
  // The delivery takes this id. Without a signature field there is nothing to sign again, so the
  // request goes out as it is and the note explains why.
  ++id;
  const FetchResult none =
      Api("POST", "/api/events/" + std::to_string(id) + "/replay",
          R"({"secret":"s3cr3t-value"})");
  everything_shown += none.body;
  EXPECT_TRUE(json::parse(none.body).at("resigned").is_null());
  EXPECT_FALSE(json::parse(none.body).at("resign_note").as_string().empty());

  // The text never comes, so this reads the stream for 200 ms more and returns everything received
  // since it was opened, over all the providers.
  everything_shown += stream.ReadUntil("never in the stream", 200ms);
  for (const auto& provider : providers::kProviders)
    EXPECT_EQ(everything_shown.find(provider.secret), std::string::npos)
        << provider.label;
  EXPECT_EQ(everything_shown.find("s3cr3t-value"), std::string::npos);
}

TEST(EventStream, APageThatDoesNotReadIsDropped) {
  net::io_context io;
  // Connecting before accept works because the system completes the connection for a listening
  // socket. Both ends can therefore be set up on one thread.
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket page(io);
  page.connect(acceptor.local_endpoint());
  EventStream stream(64 * 1024);
  stream.Join(acceptor.accept());
  EXPECT_EQ(stream.pages(), 1u);
  // The page reads nothing; the kernel's buffers fill, then the queue.
  const std::string message(16 * 1024, 'x');
  // With messages of 16 KiB, four fill the 64 KiB given to the stream once the kernel takes no
  // more. The bound of 2000 only stops the test from running forever if the page is never dropped.
  for (int i = 0; i < 2000 && stream.pages() == 1; ++i) {
    stream.Publish(message);
    // Lets the writes started by Publish make progress, since no other thread runs this context.
    io.run_for(1ms);
  }
  EXPECT_EQ(stream.pages(), 0u);
  // Runs handlers still pending after the drop while the stream and the sockets they may use are
  // alive.
  io.run_for(10ms);
}

}  // namespace
}  // namespace qv::inspect
