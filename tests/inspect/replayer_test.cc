// A replay's request from the stored one, without sockets: what the
// overrides change, what goes byte for byte as before, and its signature.
#include "inspect/internal/replayer.h"

#include <gtest/gtest.h>

#include "signature/providers.h"

namespace qv::inspect {
namespace {

using local::HeaderList;

// A fixed time handed to each PlanReplay call, so the outcome does not depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kSecret = "It's a Secret to Everybody";

// The request as the tunnel sent it for a GitHub delivery.
SeenRequest Stored() {
  // Built by the code that sends an event, so the fields already have their sent form:
  // `content-type` has become `Content-Type`, and Host, User-Agent, Accept-Encoding and
  // Content-Length have joined them. The signature `sha256=00` verifies with no secret used here,
  // so a replay that verifies must have been signed anew.
  auto sent = local::BuildLocalRequest(
      "POST", "/hook?a=1",
      {{"X-Custom", "1"},
       {"X-Hub-Signature-256", "sha256=00"},
       {"content-type", "text/plain"}},
      R"({"n":1})", 3000);
  EXPECT_TRUE(sent);
  return {.method = sent->method,
          .path = sent->target,
          .fields = sent->headers,
          .body = sent->body,
          .accept_gzip = sent->accept_gzip};
}

// Keeps order and repeats, so comparing two results shows a field that was added, lost or moved.
std::vector<std::string> Names(const HeaderList& fields) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  return names;
}

TEST(PlanReplay, ChangesOnlyWhatTheOverridesSay) {
  const SeenRequest stored = Stored();
  struct Case {
    std::string what;
    ReplayOverrides overrides;
    // What the plan must hold once the overrides are applied, which can differ from their text:
    // the path `/other path?x=1` goes out as `/other%20path?x=1`.
    std::string method, target, body;
    std::vector<std::string> names;  // the fields in order
    std::string content_length;      // empty: no such field
  };
  const std::vector<std::string> as_sent = Names(stored.fields);
  // An empty body given as an override replaces the stored one, and the GET then carries no
  // Content-Length. A field override replaces the stored list, so X-Custom and the signature go,
  // while `Host: elsewhere` gives way to the local server's own Host.
  const Case cases[] = {
      {"nothing", {}, "POST", "/hook?a=1", R"({"n":1})", as_sent, "7"},
      {"the method",
       {.method = "PUT"},
       "PUT",
       "/hook?a=1",
       R"({"n":1})",
       as_sent,
       "7"},
      {"the path, encoded as an event's",
       {.path = "/other path?x=1"},
       "POST",
       "/other%20path?x=1",
       R"({"n":1})",
       as_sent,
       "7"},
      {"the body", {.body = "changed!"}, "POST", "/hook?a=1", "changed!",
       as_sent, "8"},
      {"a GET without a body",
       {.method = "GET", .body = ""},
       "GET",
       "/hook?a=1",
       "",
       {"Host", "X-Custom", "X-Hub-Signature-256", "Content-Type",
        "User-Agent", "Accept-Encoding"},
       ""},
      {"the fields: the rules apply to them as to an event's",
       {.fields = HeaderList{{"x-new", "2"}, {"Host", "elsewhere"}}},
       "POST",
       "/hook?a=1",
       R"({"n":1})",
       {"Host", "X-New", "Content-Type", "User-Agent", "Accept-Encoding",
        "Content-Length"},
       "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty fourth argument brings no default secret and no case sets its own, so nothing is
    // signed and `resigning` must stay empty below.
    auto plan = PlanReplay(stored, c.overrides, local::LocalServerAt(3000), {}, kNow);
    ASSERT_TRUE(plan) << plan.error().message();
    const local::LocalRequest& request = plan->request;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.server.port, 3000);
    EXPECT_EQ(Names(request.headers), c.names);
    EXPECT_EQ(local::FieldValue(request, "Content-Length"), c.content_length);
    EXPECT_EQ(local::FieldValue(request, "Host"), "localhost:3000");
    EXPECT_TRUE(request.accept_gzip);  // decoded as the first answer was
    EXPECT_FALSE(plan->resigning);
  }
  // Unchanged, the fields go byte for byte as they went.
  EXPECT_EQ(PlanReplay(stored, {}, local::LocalServerAt(3000), {}, kNow)->request.headers,
            stored.fields);
}

TEST(PlanReplay, RefusesWhatCannotBeSent) {
  // One fault for each case: spaces in a method, a path without its leading slash, a line break in
  // a path, and a CRLF in a value that would begin a field of its own.
  const ReplayOverrides cases[] = {
      {.method = "NOT A METHOD"},
      {.path = "hooks"},
      {.path = "/a\nb"},
      {.fields = HeaderList{{"X", "a\r\nInjected: 1"}}},
  };
  for (const ReplayOverrides& overrides : cases) {
    EXPECT_FALSE(PlanReplay(Stored(), overrides, local::LocalServerAt(3000), {}, kNow));
  }
}

TEST(PlanReplay, SignsLastWithTheReplaysSecretOrTheDefaultAndChecksIt) {
  using Kind = SignatureVerdict::Kind;
  const SeenRequest stored = Stored();
  const std::string edited = R"({"n":2})";
  struct Case {
    std::string what;
    ReplayOverrides overrides;
    std::string default_secret;
    // Whether the result verifies with kSecret, whichever secret signed it.
    bool verifies;
    std::optional<Kind> verdict;  // the check of what goes
  };
  // The two expectations part where another secret is in use. Signed with "another", the request
  // fails against kSecret, yet the plan's own check uses the signing secret and says kValid. With
  // `resign` off, the stored `sha256=00` goes out and is checked against the default secret, hence
  // kInvalid. Without a secret there is nothing to check with, so no verdict.
  const Case cases[] = {
      {"its own secret",
       {.body = edited, .secret = std::string(kSecret)},
       "",
       true,
       Kind::kValid},
      {"the default one",
       {.body = edited},
       std::string(kSecret),
       true,
       Kind::kValid},
      {"its own wins",
       {.body = edited, .secret = "another"},
       std::string(kSecret),
       false,
       Kind::kValid},
      {"asked not to",
       {.body = edited, .resign = false},
       std::string(kSecret),
       false,
       Kind::kInvalid},
      {"no secret at all", {.body = edited}, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = PlanReplay(stored, c.overrides, local::LocalServerAt(3000),
                           signature::Secrets(c.default_secret), kNow);
    ASSERT_TRUE(plan);
    EXPECT_EQ(static_cast<bool>(providers::VerifyGitHub(plan->request.headers,
                                                        kSecret, edited, kNow)),
              c.verifies);
    // Signing needs `resign` and at least one secret: a secret of its own with an empty default
    // gives true, both empty give false.
    const bool signs = c.overrides.resign && !(c.overrides.secret.empty() &&
                                               c.default_secret.empty());
    // Must stop the test on a mismatch, since the next line reads through the optional.
    ASSERT_EQ(plan->resigning.has_value(), signs);
    if (signs) EXPECT_EQ(plan->resigning->scheme, "github");
    ASSERT_EQ(plan->signature.has_value(), c.verdict.has_value());
    if (c.verdict) {
      EXPECT_EQ(plan->signature->scheme, "github");
      EXPECT_EQ(plan->signature->verdict, *c.verdict);
    }
  }
}

}  // namespace
}  // namespace qv::inspect
