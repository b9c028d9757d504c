#include "tunnel/proxy_selection.h"

#include <gtest/gtest.h>

namespace qv::tunnel {
namespace {

TEST(SelectProxy, ReadsProxyUrls) {
  const Endpoint wss{true, "relay.test", "relay.test", "443", "/"};
  const struct {
    std::string url;
    std::string want;  // "kind host:port user:pass", or the failure text
  } cases[] = {
      {"proxy.test:8080", "connect proxy.test:8080 :"},
      {"[::1]:8080", "connect ::1:8080 :"},
      {"http://[0:0::1]:8080", "connect ::1:8080 :"},
      {"HTTP://proxy.test:1", "connect proxy.test:1 :"},
      {"SOCKS5H://proxy.test", "socks5 proxy.test:1080 :"},
      {"http://proxy.test:", "connect proxy.test:80 :"},
      {"http://proxy.test:3128/", "connect proxy.test:3128 :"},
      {"http://u:p%25ss@proxy.test", "connect proxy.test:80 u:p%ss"},
      {"http://u:p@ss@proxy.test", "connect proxy.test:80 u:p@ss"},
      {"http://u:p|w\xC3\xA9@proxy.test",
       "connect proxy.test:80 u:p|w\xC3\xA9"},
      {"socks5://:pw@proxy.test", "socks5 proxy.test:1080 :pw"},
      {"http://u:s3cret%zz@proxy.test",
       "invalid proxy URL: a \"%\" is not followed by two hex digits (write "
       "a literal % as %25)"},
      {"http://u:s3cret/x@proxy.test:3128",
       "invalid proxy URL: a \"/\", \"?\" or \"#\" in the user name or "
       "password must be percent-encoded"},
      {"http://u:s3cret#x@proxy.test",
       "invalid proxy URL: a \"/\", \"?\" or \"#\" in the user name or "
       "password must be percent-encoded"},
      {"http://u:s3cret x@proxy.test", "invalid proxy URL: contains a space"},
      {"::1:8080",
       "invalid proxy URL: an IPv6 address needs brackets, as in [::1]:8080"},
      {"http://:8080", "invalid proxy URL: no host"},
      {"http://u:s3cret@proxy.test:0",
       "invalid proxy URL: port out of range (1-65535)"},
      {"http://u:s3cret@proxy.test:99999",
       "invalid proxy URL: port out of range (1-65535)"},
      {"http://u:s3cret@proxy.test:abc",
       "invalid proxy URL: port is not a number"},
      {"https://u:s3cret@proxy.test:1",
       "invalid proxy URL: unsupported scheme \"https\" (use http, socks5 or "
       "socks5h)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = SelectProxy(wss, {"", c.url, ""});
    if (!got) {
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Proxy& p = **got;
    EXPECT_EQ((p.kind == Proxy::Kind::kSocks5 ? "socks5 " : "connect ") +
                  p.host + ":" + p.port + " " + p.username + ":" + p.password,
              c.want);
  }
}

TEST(SelectProxy, EnvironmentRules) {
  const Endpoint wss{true, "relay.test", "relay.test", "443", "/"};
  const Endpoint ws{false, "relay.test", "relay.test", "80", "/"};
  const Endpoint loopback{false, "127.0.0.1", "127.0.0.1:80", "80", "/"};
  const struct {
    const Endpoint* endpoint;
    ProxyEnvironment env;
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
  EXPECT_FALSE(SelectProxy(wss, {"", "https://p:1", ""}));
}

}  // namespace
}  // namespace qv::tunnel
