/*
 * Checks how the webhook secret for a signature scheme is chosen: the scheme's own variable first,
 * then the common one, then an empty answer. Variables come from a map handed to Secrets::Read
 * through a lookup function, so the process environment plays no part. The tests then compare what
 * For() and empty() answer, and the last one builds Secrets straight from a string.
 */
#include "signature/secrets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace qv::signature {
namespace {

// The lambda holds `env` by reference, so it must not outlive the caller's map. A missing name
// reads as an empty string, which makes unset and empty variables look alike to the reader.
Secrets FromVariables(const std::map<std::string, std::string>& env) {
  return Secrets::Read([&env](const char* name) {
    const auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
  });
}

TEST(Secrets, EachSchemesVariableWinsOverTheCommonOne) {
  const Secrets secrets =
      FromVariables({{"QUORVANEL_WEBHOOK_SECRET", "common"},
                     {"QUORVANEL_WEBHOOK_SECRET_GITHUB", "gh"},
                     {"QUORVANEL_WEBHOOK_SECRET_STRIPE", "st"},
                     {"QUORVANEL_WEBHOOK_SECRET_STANDARD_WEBHOOKS", "sw"},
                     {"QUORVANEL_WEBHOOK_SECRET_SHOPIFY", "sh"},
                     {"QUORVANEL_WEBHOOK_SECRET_SLACK", "sl"},
                     // Not a scheme's variable: read by nobody.
                     {"QUORVANEL_WEBHOOK_SECRET_GITLAB", "gl"}});
  struct Case {
    std::string_view scheme;
    std::string_view want;
  };
  // "gitlab" has a variable of the right shape set to "gl", yet must get "common".
  const Case cases[] = {
      {"github", "gh"},  {"stripe", "st"}, {"standard-webhooks", "sw"},
      {"shopify", "sh"}, {"slack", "sl"},  {"gitlab", "common"},
  };
  for (const auto& [scheme, want] : cases) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(secrets.For(scheme), want);
  }
}

TEST(Secrets, TheCommonOneServesEverySchemeWithoutItsOwn) {
  struct Case {
    std::string_view what;
    std::map<std::string, std::string> env;
    // One scheme's own secret is enough to make this false, even though For("github") still
    // answers "" in that case.
    bool empty;
    std::string_view github;
    std::string_view slack;
  };
  const Case cases[] = {
      {"nothing set", {}, true, "", ""},
      {"empty values",
       {{"QUORVANEL_WEBHOOK_SECRET", ""},
        {"QUORVANEL_WEBHOOK_SECRET_SLACK", ""}},
       true,
       "",
       ""},
      {"the common one", {{"QUORVANEL_WEBHOOK_SECRET", "c"}}, false, "c", "c"},
      {"one scheme's own only",
       {{"QUORVANEL_WEBHOOK_SECRET_SLACK", "s"}},
       false,
       "",
       "s"},
      {"both",
       {{"QUORVANEL_WEBHOOK_SECRET", "c"},
        {"QUORVANEL_WEBHOOK_SECRET_SLACK", "s"}},
       false,
       "c",
       "s"},
  };
  for (const auto& [what, env, empty, github, slack] : cases) {
    SCOPED_TRACE(what);
    const Secrets secrets = FromVariables(env);
    EXPECT_EQ(secrets.empty(), empty);
    EXPECT_EQ(secrets.For("github"), github);
    EXPECT_EQ(secrets.For("slack"), slack);
  }
}

TEST(Secrets, OneGivenSecretServesEveryScheme) {
  const Secrets secrets("replay-secret");
  EXPECT_FALSE(secrets.empty());
  EXPECT_EQ(secrets.For("standard-webhooks"), "replay-secret");
  EXPECT_TRUE(Secrets().empty());
}

}  // namespace
}  // namespace qv::signature
