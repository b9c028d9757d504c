/*
 * Checks the text work around dialling: adding a key to the server URL, splitting such a URL into
 * an endpoint, and picking a proxy for that endpoint from environment values. The steps chain,
 * since the query that DialUrl writes stays in the target that ParseEndpoint returns, and
 * SelectProxy takes an Endpoint. Inputs are plain strings and structs, with the environment passed
 * as a value, so the tests share no state and can run in any order.
 */
#include "tunnel/endpoint.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

// Reserved characters in the key must be escaped or they would split the query: "a&b=c d/+"
// becomes "a%26b%3Dc%20d%2F%2B". An empty key adds no parameter, and a URL that already has a
// query is joined with "&".
TEST(DialUrl, EncodesTheKeyAndJoinsQueries) {
  const struct {
    std::string server, key, want;
  } cases[] = {
      {"wss://relay.test/tunnel", "", "wss://relay.test/tunnel"},
      {"wss://relay.test/tunnel", "qv_live_abc",
       "wss://relay.test/tunnel?api_key=qv_live_abc"},
      {"wss://relay.test/tunnel?region=eu", "k",
       "wss://relay.test/tunnel?region=eu&api_key=k"},
      {"ws://h/t", "a&b=c d/+", "ws://h/t?api_key=a%26b%3Dc%20d%2F%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialUrl(c.server, c.key), c.want);
}

TEST(ParseEndpoint, SchemesPortsAndTargets) {
  const struct {
    std::string url;
    bool ok;
    bool tls;
    // An IPv6 host loses its brackets but host_port keeps them: "[::1]:9" gives "::1" and
    // "[::1]:9". A default port is filled into port yet left out of host_port.
    std::string host, host_port, port, target;
  } cases[] = {
      {"wss://relay.test/tunnel", true, true, "relay.test", "relay.test", "443",
       "/tunnel"},
      {"ws://127.0.0.1:8787/tunnel?api_key=k", true, false, "127.0.0.1",
       "127.0.0.1:8787", "8787", "/tunnel?api_key=k"},
      {"ws://[::1]:9/", true, false, "::1", "[::1]:9", "9", "/"},
      {"WS://relay.test", true, false, "relay.test", "relay.test", "80", "/"},
      {"http://relay.test/tunnel", false},
      {"relay.test/tunnel", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = ParseEndpoint(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    // Rejected rows set only url and ok, so there are no further fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->host_port, c.host_port);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
  }
}

TEST(ParseEndpoint, FailureNeverRepeatsTheKey) {
  const auto got = ParseEndpoint("ftp://relay.test/tunnel?api_key=secret-key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("secret-key"), std::string::npos);
}

// A no_proxy entry matches on whole labels and, if it names one, on the port: ".test" covers
// relay.test, while "elay.test" and "relay.test:8443" do not cover relay.test on 443.
TEST(SelectProxy, EnvironmentRules) {
  const Endpoint wss{true, "relay.test", "relay.test", "443", "/"};
  const Endpoint ws{false, "relay.test", "relay.test", "80", "/"};
  const Endpoint loopback{false, "127.0.0.1", "127.0.0.1:80", "80", "/"};
  const struct {
    const Endpoint* endpoint;
    ProxyEnvironment env;
    // Credentials are compared decoded, so "u%40x:p%3Aw" is expected as "u@x:p:w"; a proxy without
    // any ends in a bare ":".
    std::optional<std::string>
        want;  // "kind host:port user:pass", nullopt: none
  } cases[] = {
      {&wss, {}, std::nullopt},
      {&wss, {"http://p:1", "", ""}, std::nullopt},
      {&wss, {"", "http://p:3128", ""}, "connect p:3128 :"},
      {&ws, {"p:3128", "", ""}, "connect p:3128 :"},
      {&wss, {"", "http://u%40x:p%3Aw@p", ""}, "connect p:80 u@x:p:w"},
      {&wss, {"", "socks5://u:pw@s:1080", ""}, "socks5 s:1080 u:pw"},
      {&wss, {"", "socks5h://s", ""}, "socks5 s:1080 :"},
      {&loopback, {"http://p:1", "", ""}, std::nullopt},
      {&wss, {"", "http://p:1", "*"}, std::nullopt},
      {&wss, {"", "http://p:1", "other.test, relay.test"}, std::nullopt},
      {&wss, {"", "http://p:1", ".test"}, std::nullopt},
      {&wss, {"", "http://p:1", "relay.test:8443"}, "connect p:1 :"},
      {&wss, {"", "http://p:1", "elay.test"}, "connect p:1 :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.http_proxy + "|" + c.env.https_proxy + "|" +
                 c.env.no_proxy);
    const auto got = SelectProxy(*c.endpoint, c.env);
    ASSERT_TRUE(got) << got.error().message();
    // Two layers: the outer result says whether the settings were usable, the inner optional
    // whether a proxy applies.
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Proxy& p = **got;
    EXPECT_EQ((p.kind == Proxy::Kind::kSocks5 ? "socks5 " : "connect ") +
                  p.host + ":" + p.port + " " + p.username + ":" + p.password,
              *c.want);
  }
  // An unsupported proxy scheme is an error, not "no proxy", so a caller can tell it from a direct
  // connection.
  EXPECT_FALSE(SelectProxy(wss, {"", "https://p:1", ""}));
}

}  // namespace
}  // namespace tunnel
