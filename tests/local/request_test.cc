/*
 * Checks how a method, path, header fields and body become a request to the local server, and how
 * that request is then changed or written out. BuildLocalRequest returns either a request or an
 * error with a code; later tests hand its result to ChangeLocalRequest, FollowRedirect,
 * HeaderBlock and IsReplayable. Most expectations compare whole header lists, so the order of the
 * fields matters as well as their values. In a freshly built request Host comes first, then the
 * sender's fields that were kept, then those the client adds.
 */
#include "local/request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/build_config.h"
#include "local/internal/redirect.h"

namespace qv::local {
namespace {

// The path comes directly after host and port, so its first character decides where the port ends:
// "1/x" after localhost:3000 would read as port 30001. An empty path, or one that starts with a
// query, gets "/" in front. Dot segments and a leading "//" are sent as they are.
TEST(BuildLocalRequest, UrlRules) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> want_target;  // nullopt: cannot be built
    // An empty method is built as GET, which is why most rows leave both fields out.
    std::string want_method = "GET";
  };
  // Spaces and non-ASCII bytes are escaped byte by byte, so \xC3\xA9 becomes %C3%A9, while valid
  // escapes stay and are not escaped twice. A broken escape such as %zz or a control character
  // makes the build fail instead of being repaired.
  const Case cases[] = {
      {"POST", "/hooks?x=1", "/hooks?x=1", "POST"},
      {"", "", "/"},
      {"", "/", "/"},
      {"", "?q", "/?q"},
      {"", "/a/../b/./c", "/a/../b/./c"},
      {"", "//other.host/x", "//other.host/x"},
      {"", "/a b/\xC3\xA9?c d", "/a%20b/%C3%A9?c%20d"},
      {"", "/ok%2Fstill%20as-is", "/ok%2Fstill%20as-is"},
      {"DELETE", "/x", "/x", "DELETE"},
      {"", "/x?y#frag", "/x?y"},  // a fragment is never sent
      {"", "#frag", "/"},
      {"", "hooks", std::nullopt},        // runs into the port
      {"", "1/x", std::nullopt},          // another port
      {"", "@evil.test/", std::nullopt},  // user information
      {"", ":80/x", std::nullopt},
      {"", "/a\nb", std::nullopt},
      {"", "/a\x7f", std::nullopt},
      {"", "/bad%zz", std::nullopt},
      {"GE T", "/", std::nullopt},
      {"GET\r\n", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto got = BuildLocalRequest(c.method, c.path, {}, "", 3000);
    ASSERT_EQ(got.has_value(), c.want_target.has_value());
    if (!got) {
      // An invalid method ends in the same message and code as an invalid path, so the error does
      // not tell the two apart.
      EXPECT_EQ(got.error().message(), "failed to create request");
      EXPECT_EQ(got.error().code, Errc::kBadTarget);
      continue;
    }
    EXPECT_EQ(got->target, *c.want_target);
    EXPECT_EQ(got->server.port, 3000);
    EXPECT_EQ(got->method, c.want_method);
  }
}

// The first letter and any letter after a hyphen become capitals and the rest lower case. A name
// with a character that header names may not contain, such as a space, comes back unchanged.
TEST(CanonicalHeaderName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"accept-language", "Accept-Language"},
      {"X-GITHUB-EVENT", "X-Github-Event"},
      {"content-type", "Content-Type"},
      {"x--y", "X--Y"},
      {"1abc-def", "1abc-Def"},
      {"has space", "has space"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

// Expected when the sender gave no User-Agent or its own was dropped. It is built from the build's
// version, so the tables hold for any version.
const std::string kUserAgent =
    "getquorvanel/" + std::string(build_config::kVersion);

TEST(BuildLocalRequest, FieldsDroppedReplacedAndAdded) {
  // The sender's Host and Content-Length give way to computed ones: 99 becomes 4, the length of
  // "body". X-Padded arrives twice in different case and leaves once, with the last value, trimmed
  // of spaces and tabs. An empty value is still sent.
  const LocalRequest request =
      *BuildLocalRequest("POST", "/",
                         {{"accept-language", "fr"},
                          {"Host", "evil"},
                          {"content-length", "99"},
                          {"Transfer-Encoding", "chunked"},
                          {"trailer", "x"},
                          {"content-type", "text/plain"},
                          {"X-Empty", ""},
                          {"x-padded", " \tv a\t "},
                          {"X-PADDED", "  later wins "}},
                         "body", 3000);
  EXPECT_EQ(request.headers, (HeaderList{{"Host", "localhost:3000"},
                                         {"Accept-Language", "fr"},
                                         {"X-Empty", ""},
                                         {"X-Padded", "later wins"},
                                         {"Content-Type", "application/json"},
                                         {"User-Agent", kUserAgent},
                                         {"Accept-Encoding", "gzip"},
                                         {"Content-Length", "4"}}));
  EXPECT_EQ(request.body, "body");
  EXPECT_TRUE(request.accept_gzip);

  struct AddedCase {
    std::string method;
    HeaderList fields;
    std::string body;
    // True only when the client adds "Accept-Encoding: gzip" itself. HEAD, a Range field or the
    // sender's own Accept-Encoding leaves it false, and no gzip field is added then.
    bool want_gzip;
    HeaderList want;  // after Host
  };
  const std::pair<std::string, std::string> json = {"Content-Type",
                                                    "application/json"};
  const std::pair<std::string, std::string> agent = {"User-Agent", kUserAgent};
  const std::pair<std::string, std::string> gzip = {"Accept-Encoding", "gzip"};
  // Content-Length is left out for GET and HEAD with an empty body, but an empty DELETE states 0
  // and a GET with the body "x" states 1. A sender's User-Agent keeps its place and no second one
  // is added.
  const AddedCase cases[] = {
      {"GET", {}, "", true, {json, agent, gzip}},
      {"HEAD", {}, "", false, {json, agent}},
      {"GET",
       {{"accept-encoding", "br"}},
       "",
       false,
       {{"Accept-Encoding", "br"}, json, agent}},
      {"GET",
       {{"Range", "bytes=0-1"}},
       "",
       false,
       {{"Range", "bytes=0-1"}, json, agent}},
      {"GET",
       {{"user-agent", "mine/1"}},
       "x",
       true,
       {{"User-Agent", "mine/1"}, json, gzip, {"Content-Length", "1"}}},
      {"DELETE", {}, "", true, {json, agent, gzip, {"Content-Length", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const LocalRequest r =
        *BuildLocalRequest(c.method, "/", c.fields, c.body, 3000);
    EXPECT_EQ(r.accept_gzip, c.want_gzip);
    HeaderList want = {{"Host", "localhost:3000"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r.headers, want);
  }
}

// The server's host in Host, and the sender's Content-Type only when the
// server keeps it (the last one, as for any field); a replay built anew
// from changed fields follows the same rules.
TEST(BuildLocalRequest, HostAndContentTypeFollowTheServer) {
  struct Case {
    LocalServer server;
    HeaderList fields;
    std::string want_host;
    std::string want_type;
  };
  const LocalServer keeps{.port = 3000, .keep_content_type = true};
  const HeaderList form = {{"content-type", "text/plain"},
                           {"Content-Type", "application/x-www-form-urlencoded"}};
  // With keep_content_type the second value of form wins as the last one. An empty Content-Type
  // counts as none, so the default application/json is used.
  const Case cases[] = {
      {LocalServerAt(3000), form, "localhost:3000", "application/json"},
      {keeps, form, "localhost:3000", "application/x-www-form-urlencoded"},
      {keeps, {}, "localhost:3000", "application/json"},
      {keeps, {{"Content-Type", ""}}, "localhost:3000", "application/json"},
      {{.host = "app", .port = 8443, .https = true}, form, "app:8443",
       "application/json"},
      {{.host = "::1", .port = 3000}, {}, "[::1]:3000", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OriginUrl(c.server));
    const LocalRequest r =
        *BuildLocalRequest("POST", "/", c.fields, "a=1", c.server);
    EXPECT_EQ(FieldValue(r, "Host"), c.want_host);
    EXPECT_EQ(FieldValue(r, "Content-Type"), c.want_type);
    // FieldValue yields a single value and would not reveal a second Content-Type, so the fields
    // are counted as well.
    EXPECT_EQ(std::ranges::count_if(r.headers, [](const auto& field) {
                return field.first == "Content-Type";
              }),
              1);
    // No server is passed here, so the host and the Content-Type rule must come from the request
    // itself. Giving the same fields again must rebuild the same list, not add to it.
    const LocalRequest again =
        *ChangeLocalRequest(r, {.fields = c.fields});
    EXPECT_EQ(again.headers, r.headers);
  }
  // A value that could break the framing is refused even when kept.
  EXPECT_FALSE(BuildLocalRequest("POST", "/",
                                 {{"Content-Type", "text/plain\r\nX: 1"}}, "",
                                 keeps));
}

TEST(BuildLocalRequest, HopByHopFieldsStayBehind) {
  struct Case {
    std::string name;
    HeaderList headers;
    HeaderList want;  // between Host and the forced Content-Type
  };
  // Names in Connection are split at commas, trimmed of spaces and tabs and matched without regard
  // to case. As they also apply to fields standing earlier in the list, the whole list has to be
  // known before a field is kept. In the third case X-A survives because the later Connection
  // names only x-b.
  const Case cases[] = {
      {"fixed names",
       {{"connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"proxy-connection", "close"},
        {"te", "trailers"},
        {"Upgrade", "websocket"},
        {"X-Kept", "1"}},
       {{"X-Kept", "1"}}},
      {"named by Connection, before or after it",
       {{"X-Before", "1"},
        {"Connection", "x-before, X-After ,\tx-tab"},
        {"X-After", "2"},
        {"X-Tab", "3"},
        {"X-Other", "4"}},
       {{"X-Other", "4"}}},
      {"the last Connection field counts",
       {{"Connection", "X-A"},
        {"X-A", "1"},
        {"X-B", "2"},
        {"connection", "x-b"}},
       {{"X-A", "1"}}},
      {"Content-Type is forced all the same",
       {{"Connection", "content-type"}, {"Content-Type", "text/plain"}},
       {}},
      {"a User-Agent named by Connection is replaced by the client's",
       {{"Connection", "user-agent"}, {"User-Agent", "theirs"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty method makes this a GET and the body is empty, so no Content-Length is expected at
    // the end.
    const LocalRequest request =
        *BuildLocalRequest("", "", c.headers, "", 3000);
    HeaderList want = {{"Host", "localhost:3000"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.emplace_back("Content-Type", "application/json");
    want.emplace_back("User-Agent", kUserAgent);
    want.emplace_back("Accept-Encoding", "gzip");
    EXPECT_EQ(request.headers, want);
  }
}

TEST(BuildLocalRequest, RefusesWhatCouldBreakFraming) {
  // One bad field refuses the whole request; it is not silently dropped. A line break in a value
  // would start a new header line, and a colon in a name would move the point where the value
  // begins. The explicit length 8 keeps the NUL byte, at which a plain literal would end.
  const HeaderList bad[] = {
      {{"has space", "v"}},
      {{"X-A", "line\r\nInjected: yes"}},
      {{"X-A", std::string("nul\0byte", 8)}},
      {{"", "v"}},
      {{"X:A", "v"}},
  };
  for (const auto& headers : bad) {
    const auto request = BuildLocalRequest("", "", headers, "", 3000);
    ASSERT_FALSE(request) << headers[0].first;
    EXPECT_EQ(request.error().code, Errc::kBadField);
  }
  // A tab is a control character but is allowed inside a value, so the check must not refuse it.
  EXPECT_TRUE(BuildLocalRequest("", "", {{"X-Tab", "a\tb"}}, "", 3000));
}

// A new host name costs the request its Authorization and Cookie, and becoming GET costs it the
// body and Content-Length; Content-Type stays in both rows. Host is expected last, not first, once
// a redirect has been followed.
TEST(FollowRedirect, MovesHostAndDropsCredentialsAndBody) {
  struct Case {
    std::string name;
    // Filled in the order target, Host value, becomes_get.
    RedirectHop hop;
    std::string want_method;
    HeaderList want;
    std::string want_body;
  };
  const HeaderList event = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}};
  const Case cases[] = {
      {"same host name, method kept",
       {"/next", "localhost:3000", false},
       "POST",
       {{"Authorization", "Bearer t"},
        {"Cookie", "c=1"},
        {"Content-Type", "application/json"},
        {"User-Agent", kUserAgent},
        {"Accept-Encoding", "gzip"},
        {"Content-Length", "4"},
        {"Host", "localhost:3000"}},
       "body"},
      {"another host name, becomes GET",
       {"/next", "127.0.0.1:3000", true},
       "GET",
       {{"Content-Type", "application/json"},
        {"User-Agent", kUserAgent},
        {"Accept-Encoding", "gzip"},
        {"Host", "127.0.0.1:3000"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FollowRedirect changes the request in place, so a fresh one is built for each row.
    LocalRequest request =
        *BuildLocalRequest("POST", "/in", event, "body", 3000);
    FollowRedirect(request, c.hop);
    EXPECT_EQ(request.method, c.want_method);
    EXPECT_EQ(request.target, "/next");
    EXPECT_EQ(request.headers, c.want);
    EXPECT_EQ(request.body, c.want_body);
  }
}

// The target appears in its escaped form and the fields in list order. The block ends with the
// empty line and leaves the body out: "{}" shows only as Content-Length 2.
TEST(HeaderBlock, RequestLineAndFieldsInOrder) {
  const LocalRequest request =
      *BuildLocalRequest("PUT", "/a b", {{"x-one", "1"}}, "{}", 8080);
  EXPECT_EQ(HeaderBlock(request),
            "PUT /a%20b HTTP/1.1\r\n"
            "Host: localhost:8080\r\n"
            "X-One: 1\r\n"
            "Content-Type: application/json\r\n"
            "User-Agent: " +
                kUserAgent +
                "\r\n"
                "Accept-Encoding: gzip\r\n"
                "Content-Length: 2\r\n"
                "\r\n");
}

// The method is compared exactly, so "get" does not count as GET. PUT is not replayable without a
// key. The lower-case idempotency-key is still found and makes a POST replayable.
TEST(IsReplayable, SafeMethodsOrAnIdempotencyKey) {
  struct Case {
    std::string method;
    HeaderList fields;
    bool want;
  };
  const Case cases[] = {
      {"GET", {}, true},     {"HEAD", {}, true},
      {"OPTIONS", {}, true}, {"TRACE", {}, true},
      {"POST", {}, false},   {"PUT", {}, false},
      {"get", {}, false},    {"POST", {{"idempotency-key", "k"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(IsReplayable(*BuildLocalRequest(c.method, "/", c.fields, "", 1)),
              c.want);
  }
}

}  // namespace
}  // namespace qv::local
