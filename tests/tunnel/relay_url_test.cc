#include "tunnel/relay_url.h"

#include <gtest/gtest.h>

namespace qv::tunnel {
namespace {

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
    std::string host, host_port, port, target;
  } cases[] = {
      {"wss://relay.test/tunnel", true, true, "relay.test", "relay.test", "443",
       "/tunnel"},
      {"ws://127.0.0.1:8787/tunnel?api_key=k", true, false, "127.0.0.1",
       "127.0.0.1:8787", "8787", "/tunnel?api_key=k"},
      {"ws://[::1]:9/", true, false, "::1", "[::1]:9", "9", "/"},
      {"WS://relay.test", true, false, "relay.test", "relay.test", "80", "/"},
      // Forms a user may write, read as browsers read them.
      {"ws://[0:0::1]:9/", true, false, "::1", "[::1]:9", "9", "/"},
      {"wss://relay.test:/t", true, true, "relay.test", "relay.test", "443",
       "/t"},
      {"wss://relay.test:0443/t", true, true, "relay.test", "relay.test:443",
       "443", "/t"},
      {"ws://127.1:9/", true, false, "127.0.0.1", "127.0.0.1:9", "9", "/"},
      {"ws://relay%2Etest/", true, false, "relay.test", "relay.test", "80",
       "/"},
      {"ws://h/a/./b/../c?x=1#frag", true, false, "h", "h", "80", "/a/c?x=1"},
      {"ws://h/..", true, false, "h", "h", "80", "/"},
      {"ws://h/t?", true, false, "h", "h", "80", "/t?"},
      {"ws://h/a|b?q={\xC3\xA9}", true, false, "h", "h", "80",
       "/a%7Cb?q=%7B%C3%A9%7D"},
      {"ws://h/t%2e%2e?k=%2F", true, false, "h", "h", "80", "/t%2e%2e?k=%2F"},
      {"ws://user:p@ss@h/t", true, false, "h", "h", "80", "/t"},
      {"http://relay.test/tunnel", false},
      {"relay.test/tunnel", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = ParseEndpoint(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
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

TEST(ParseEndpoint, FailureNamesTheFaultNotTheUrl) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"relay.test/tunnel?api_key=k", "it must start with ws:// or wss://"},
      {"", "it must start with ws:// or wss://"},
      {"://relay.test/t?api_key=k", "no scheme"},
      {"w_s://relay.test/t?api_key=k", "malformed scheme"},
      {"wss:///t?api_key=k", "no host"},
      {"wss://relay.test:0/t?api_key=k", "port out of range (1-65535)"},
      {"wss://relay.test:65536/t?api_key=k", "port out of range (1-65535)"},
      {"wss://relay.test:44a/t?api_key=k", "port is not a number"},
      {"wss://relay.test:443:1/t?api_key=k", "port is not a number"},
      {"wss://::1:443/t?api_key=k",
       "an IPv6 address needs brackets, as in [::1]:8080"},
      {"wss://[::1/t?api_key=k", "invalid IPv6 address"},
      {"wss://[v1.x]/t?api_key=k", "invalid IPv6 address"},
      {"wss://[fe80::1%25eth0]/t?api_key=k", "IPv6 zone IDs are not supported"},
      {"wss://[::1]x/t?api_key=k", "only \":port\" may follow an IPv6 address"},
      {"wss://relay.test!/t?api_key=k", "invalid host name"},
      {"wss://rel<ay.test/t?api_key=k", "invalid host name"},
      {"wss://relay%20test/t?api_key=k", "invalid host name"},
      {"wss://r\xC3\xA9lay.test/t?api_key=k",
       "non-ASCII host names are not supported (use the xn-- form)"},
      {"wss://r%C3%A9lay.test/t?api_key=k",
       "non-ASCII host names are not supported (use the xn-- form)"},
      {"wss://relay.test/t?api_key=k k", "contains a space"},
      {"wss://relay.test/t?api_key=k\n", "contains a control character"},
      {"wss://relay.test/t?api_key=k%zz",
       "a \"%\" is not followed by two hex digits (write a literal % as %25)"},
      {"wss://relay.test/t?api_key=k%",
       "a \"%\" is not followed by two hex digits (write a literal % as %25)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = ParseEndpoint(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid server URL: " + c.want);
  }
}

TEST(IsLoopbackHost, NamesAndAddressesOfThisMachine) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"localhost.test", false},
      {"notlocalhost", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"[::1]", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsLoopbackHost(host), want);
  }
}

}  // namespace
}  // namespace qv::tunnel
