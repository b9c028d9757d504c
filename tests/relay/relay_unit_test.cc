// The relay's pure parts: targets, providers, text, answers and options.
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <sstream>

#include "relay/options.h"
#include "relay/text.h"
#include "relay/webhook.h"

namespace qv::relay {
namespace {

namespace http = boost::beast::http;

// A value of another kind turns into a marker text, so a mistyped member fails its comparison with
// a readable difference.
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<not a string>";
}

// The token ends at the first '/' or '?', and the rest is forwarded with its query untouched. When
// the rest has no path of its own it gains a "/", so "/t/abc?x=1" gives the token "abc" and the
// path "/?x=1". An empty token is refused.
TEST(TunnelTarget, SplitsTokenAndForwardedPath) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"/t/abc", {{"abc", "/"}}},
      {"/t/abc/", {{"abc", "/"}}},
      {"/t/abc?x=1", {{"abc", "/?x=1"}}},
      {"/t/abc/a/b?x=1&y=/z", {{"abc", "/a/b?x=1&y=/z"}}},
      {"/t/abc/?", {{"abc", "/?"}}},
      {"/t/", std::nullopt},
      {"/t//x", std::nullopt},
      {"/t", std::nullopt},
      {"/tunnel", std::nullopt},
      {"/x/t/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parsed = ParseTunnelTarget(c.target);
    // Stops the test on a mismatch, because the checks below read `c.expected` whenever `parsed`
    // holds a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->token, c.expected->first);
      EXPECT_EQ(parsed->path, c.expected->second);
    }
  }
}

// Field names match in any case. Only Stripe's event type comes from the body here, and a body
// that is not JSON, or whose "type" is not a string, leaves it empty. X-Event-Type names no
// provider, and it yields to a provider's own field even when it comes first.
TEST(Provider, ComesFromWellKnownFields) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string provider;
    std::string event_type;
  };
  const Case cases[] = {
      {{{"x-github-event", "pull_request"}}, "", "github", "pull_request"},
      {{{"X-Gitlab-Event", "Push Hook"}}, "", "gitlab", "Push Hook"},
      {{{"X-Event-Key", "repo:push"}}, "", "bitbucket", "repo:push"},
      {{{"X-Shopify-Topic", "orders/create"}}, "", "shopify", "orders/create"},
      {{{"Stripe-Signature", "t=1"}},
       R"({"type":"charge.succeeded"})",
       "stripe",
       "charge.succeeded"},
      {{{"Stripe-Signature", "t=1"}}, "not json", "stripe", ""},
      {{{"Stripe-Signature", "t=1"}}, R"({"type":7})", "stripe", ""},
      {{{"X-Event-Type", "custom.thing"}}, "", "", "custom.thing"},
      {{{"X-Event-Type", "generic"}, {"X-GitHub-Event", "push"}},
       "",
       "github",
       "push"},
      {{{"Content-Type", "application/json"}}, R"({"type":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    // The trace is named after the first field, so each case needs at least one.
    SCOPED_TRACE(c.fields.front().first);
    http::fields fields;
    for (const auto& [name, value] : c.fields) fields.insert(name, value);
    const Provider p = DetectProvider(fields, c.body);
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(p.event_type, c.event_type);
  }
}

TEST(EventMessage, CarriesTheRequestAsValidUtf8) {
  Request request{http::verb::post, "/t/tok/x", 11};
  // insert() appends, where set() would replace, so the request really holds two fields whose
  // names differ only in case.
  request.insert("Set-Thing", "a");
  request.insert("set-thing", "b");
  request.insert("Transfer-Encoding", "chunked");
  request.insert("X-Raw", "caf\xE9");
  request.body() = std::string("bin\xFF\x00ary", 8);
  const auto message =
      boost::json::parse(BuildEventMessage("id1", request, "/x")).as_object();
  EXPECT_FALSE(message.contains("type"));
  EXPECT_EQ(S(message.at("request_id")), "id1");
  EXPECT_EQ(S(message.at("method")), "POST");
  EXPECT_EQ(S(message.at("path")), "/x");
  // The eight bytes sent become ten: the lone 0xFF is not valid UTF-8 and is replaced by U+FFFD,
  // which takes the three bytes EF BF BD.
  EXPECT_EQ(S(message.at("body")), std::string("bin\xEF\xBF\xBD\x00ary", 10));
  const auto& headers = message.at("headers").as_object();
  // Four fields went in and two come out: Transfer-Encoding is dropped, and the two spellings of
  // Set-Thing are joined under the first one, with the values in order of arrival.
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(S(headers.at("Set-Thing")), "a, b");
  EXPECT_EQ(S(headers.at("X-Raw")), "caf\xEF\xBF\xBD");
}

// The result has two layers: an error for a broken escape, and inside a success an optional that
// is empty when the name is absent. The name is decoded before it is compared, and must match
// whole. A '+' stays a '+', so "a%2Bb%20c+d" gives "a+b c+d". A name without '=' is present with
// an empty value.
TEST(Text, QueryParamDecodesTheFirstMatch) {
  struct Case {
    std::string query;
    std::optional<std::string> value;  // nullopt: absent
    bool error = false;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"api_key=abc", "abc"},
      {"x=1&api_key=a%2Bb%20c+d&api_key=second", "a+b c+d"},
      {"api%5Fkey=encoded-name", "encoded-name"},
      {"api_key", ""},
      {"api_keys=no", std::nullopt},
      {"api_key=%4", std::nullopt, true},
      {"api_key=%g0", std::nullopt, true},
  };
  // A target without a query gives a view without data.
  const auto none = QueryParam(std::string_view(), "api_key");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = QueryParam(c.query, "api_key");
    ASSERT_EQ(!got, c.error);
    if (got) {
      // Compares optional with optional, so an absent parameter and an empty one are told apart.
      EXPECT_EQ(*got, c.value);
    }
  }
}

// A text has one of three outcomes. Without a request_id, or as a pong, it is no answer at all.
// With a request_id but an unusable status, such as 700 or the string "200", it is still an answer
// and becomes a 502, so the request it names is not left unmatched. Otherwise status and body are
// taken over, and a body that is an object is written out as JSON text.
TEST(ClientReply, AcceptsOnlyAnswers) {
  struct Case {
    std::string text;
    bool answer;
    int status = 0;
    std::string body;
  };
  const Case cases[] = {
      {R"({"request_id":"a","status_code":201,"body":"x"})", true, 201, "x"},
      {R"({"request_id":"a","status_code":204})", true, 204, ""},
      {R"({"request_id":"a","status_code":200,"body":{"k":1}})", true, 200,
       R"({"k":1})"},
      {R"({"request_id":"a","status_code":700,"body":"x"})", true, 502, ""},
      {R"({"request_id":"a","status_code":"200"})", true, 502, ""},
      {R"({"type":"pong","request_id":"a","status_code":200})", false},
      {R"({"status_code":200})", false},
      {R"(["request_id"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto reply = ParseClientReply(c.text);
    ASSERT_EQ(reply.has_value(), c.answer);
    if (!reply) continue;
    EXPECT_EQ(reply->request_id, "a");
    EXPECT_EQ(reply->reply.status, c.status);
    // The body of a 502 made by the parser is not pinned down, so those cases leave `body` empty
    // without it being compared.
    if (c.status != 502) {
      EXPECT_EQ(reply->reply.body, c.body);
    }
  }
  // The type follows from whether the whole body parses as JSON: an opening brace is not enough,
  // and an empty body counts as text.
  EXPECT_EQ(ContentTypeFor(R"({"a":1})"), "application/json");
  EXPECT_EQ(ContentTypeFor(""), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("{broken"), "text/plain; charset=utf-8");
}

// Beast's stream operator writes the message in its wire form, so the tests can compare header and
// body byte for byte.
std::string Serialized(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

// For 204 and 304 the body given is dropped together with Content-Type and Content-Length. An
// empty 404 differs: it keeps both fields, with a length of 0. HTTP/1.1 connections persist by
// default, so only `keep_alive` false adds a Connection field.
TEST(SenderResponse, StatusesWithoutABodyEndAtTheHeader) {
  struct Case {
    Reply reply;
    bool keep_alive;
    std::string want;
  };
  const std::string interim =
      R"({"error":"the tunnel client answered with the interim status 101"})";
  const Case cases[] = {
      {{204, R"({"ignored":true})"}, true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {{304, "stale"}, true, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {{204, ""},
       false,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {{200, "hi"},
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\nhi"},
      {{404, ""},
       true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 0\r\n\r\n"},
      {{101, "x"},
       true,
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: "
       "application/json\r\nContent-Length: " +
           std::to_string(interim.size()) + "\r\n\r\n" + interim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    EXPECT_EQ(Serialized(BuildSenderResponse(c.reply, 11, c.keep_alive)),
              c.want);
  }
}

TEST(SenderResponse, EveryStatusIsFramedWithoutThrowing) {
  // The range runs past both ends of the real statuses, down to 0 and up to the first number of
  // four digits.
  for (int status = 0; status <= 1000; ++status) {
    SCOPED_TRACE(status);
    std::string text;
    ASSERT_NO_THROW(
        text = Serialized(BuildSenderResponse({status, "body"}, 11, true)));
    // Interim statuses and numbers outside 200 to 599 are replaced by 502; a client's own 502 is
    // passed on with its body.
    const bool passed_on = status >= 200 && status <= 599;
    const int want = passed_on ? status : 502;
    // "HTTP/1.1 " takes 9 characters and the status 3, hence the 12.
    EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 " + std::to_string(want));
    const bool bodiless = status == 204 || status == 304;
    EXPECT_EQ(text.ends_with("\r\n\r\nbody"), passed_on && !bodiless);
    EXPECT_EQ(text.find("Content-Length") == std::string::npos, bodiless);
  }
}

TEST(Options, ParsesFlagsAndRefusesNonsense) {
  // Mixes the two ways to give a value, "--flag value" and "--flag=value". The brackets of an IPv6
  // address are stripped, port 0 is accepted, and both trailing slashes of the public URL go.
  const auto parsed =
      ParseOptions({"--addr", "[::1]:0", "--response-timeout=5", "--public-url",
                    "https://h.test//", "--api-keys", "k", "--max-queued-mib",
                    "8", "--write-timeout=3"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->host, "::1");
  EXPECT_EQ(parsed->port, 0);
  EXPECT_EQ(parsed->response_timeout, std::chrono::seconds(5));
  EXPECT_EQ(parsed->public_url, "https://h.test");
  EXPECT_EQ(parsed->api_keys_file, "k");
  // The flag counts MiB and the option holds bytes: 8 becomes 8388608.
  EXPECT_EQ(parsed->max_queued_bytes, 8u * 1024 * 1024);
  EXPECT_EQ(parsed->write_timeout, std::chrono::seconds(3));

  const auto defaults = ParseOptions({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 8787);
  EXPECT_EQ(defaults->response_timeout, std::chrono::seconds(35));
  EXPECT_EQ(defaults->max_queued_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(defaults->write_timeout, std::chrono::seconds(30));

  // Covers a flag without its value, an address without a port, ports outside 0 to 65535,
  // fractions, zeros where a positive number is needed, a URL scheme other than HTTP, and a word
  // that is no flag.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--addr"},
      {"--addr", "host"},
      {"--addr", "h:70000"},
      {"--addr", "h:-1"},
      {"--response-timeout", "1.5"},
      {"--ping-interval", "0"},
      {"--public-url", "ftp://x"},
      {"--max-queued-mib", "0"},
      {"--max-queued-mib", "1.5"},
      {"--write-timeout", "0"},
      {"listen"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args).has_value()) << args.front();
  }
}

}  // namespace
}  // namespace qv::relay
