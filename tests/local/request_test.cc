#include "local/request.h"

#include <gtest/gtest.h>

namespace qv::local {
namespace {

TEST(BuildLocalRequest, UrlRules) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> want_target;  // nullopt: cannot be built
    std::string want_method = "GET";
  };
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
    const auto got = BuildLocalRequest(c.method, c.path, 3000);
    ASSERT_EQ(got.has_value(), c.want_target.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message(), "failed to create request");
      continue;
    }
    EXPECT_EQ(got->target, *c.want_target);
    EXPECT_EQ(got->port, 3000);
    EXPECT_EQ(got->method, c.want_method);
  }
}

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

TEST(AddHeaders, CanonicalDroppedForcedAndGzip) {
  LocalRequest request = *BuildLocalRequest("POST", "/", 3000);
  ASSERT_TRUE(AddHeaders(request, {{"accept-language", "fr"},
                                   {"Host", "evil"},
                                   {"content-length", "99"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"trailer", "x"},
                                   {"content-type", "text/plain"},
                                   {"X-Empty", ""}}));
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Accept-Language", "fr"},
                                 {"X-Empty", ""},
                                 {"Content-Type", "application/json"}}));
  EXPECT_TRUE(request.accept_gzip);

  struct GzipCase {
    std::string method;
    HeaderList headers;
    bool want;
  };
  const GzipCase gzip_cases[] = {
      {"GET", {}, true},
      {"HEAD", {}, false},
      {"GET", {{"accept-encoding", "br"}}, false},
      {"GET", {{"Range", "bytes=0-1"}}, false},
  };
  for (const auto& c : gzip_cases) {
    LocalRequest r = *BuildLocalRequest(c.method, "/", 3000);
    ASSERT_TRUE(AddHeaders(r, c.headers));
    EXPECT_EQ(r.accept_gzip, c.want) << c.method;
  }
}

TEST(AddHeaders, HopByHopFieldsStayBehind) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    HeaderList headers;
    Fields want;  // before the forced Content-Type
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest request = *BuildLocalRequest("", "", 3000);
    ASSERT_TRUE(AddHeaders(request, c.headers));
    Fields want = c.want;
    want.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(request.headers, want);
  }
}

TEST(AddHeaders, RefusesWhatCouldBreakFraming) {
  const HeaderList bad[] = {
      {{"has space", "v"}},
      {{"X-A", "line\r\nInjected: yes"}},
      {{"X-A", std::string("nul\0byte", 8)}},
      {{"", "v"}},
      {{"X:A", "v"}},
  };
  for (const auto& headers : bad) {
    LocalRequest request = *BuildLocalRequest("", "", 3000);
    EXPECT_FALSE(AddHeaders(request, headers)) << headers[0].first;
  }
  LocalRequest request = *BuildLocalRequest("", "", 3000);
  EXPECT_TRUE(AddHeaders(request, {{"X-Tab", "a\tb"}}));
}

}  // namespace
}  // namespace qv::local
