/*
 * Decides, table by table, which redirect answers of a local server may be followed and what the
 * next request must carry. FollowableRedirect gets the status, the Location, the method, the
 * current Host value, the current target and the server, and an empty result means the redirect is
 * not followed. The first tests use a server given by port alone; later ones name a host, an
 * address or https and take the Host value from HostField. The remaining tables cover the helpers
 * around that decision: comparing host names, writing a server as text and reading a host from
 * text.
 */
#include "local/internal/redirect.h"

#include <gtest/gtest.h>

namespace qv::local {
namespace {

// Rows are resolved against the target /hooks/in, so "next" replaces the last segment, while "?q"
// keeps the path and replaces only the query.
TEST(FollowableRedirect, OnlyWithinTheLocalServer) {
  struct Case {
    int status;
    std::string location;
    std::string method = "GET";
    std::optional<std::string> want_target;  // nullopt: not followed
    std::string want_host = "localhost:3000";
    bool want_get = false;
  };
  const Case cases[] = {
      {302, "/next?a=1", "GET", "/next?a=1"},
      {301, "next", "GET", "/hooks/next"},  // relative to /hooks/in
      {303, "?q", "GET", "/hooks/in?q"},
      {307, "http://localhost:3000/abs", "POST", "/abs"},
      {308, "HTTP://LOCALHOST:3000", "PUT", "/", "LOCALHOST:3000"},
      {302, "http://127.0.0.1:3000/v4", "GET", "/v4", "127.0.0.1:3000"},
      {302, "http://[::1]:3000/v6", "GET", "/v6", "[::1]:3000"},
      {302, "/frag#x", "GET", "/frag"},
      {302, "//localhost:3000/same", "GET", "/same"},
      // 301, 302 and 303 turn a method other than GET or HEAD into GET.
      {301, "/x", "POST", "/x", "localhost:3000", true},
      {302, "/x", "DELETE", "/x", "localhost:3000", true},
      {303, "/x", "PUT", "/x", "localhost:3000", true},
      {303, "/x", "HEAD", "/x"},
      {307, "/x", "POST", "/x"},
      // Anything that leaves the local server stays unfollowed.
      {302, "http://localhost:3001/", "GET", std::nullopt},
      {302, "http://localhost/", "GET", std::nullopt},
      {302, "https://localhost:3000/", "GET", std::nullopt},
      {302, "http://127.0.0.2:3000/", "GET", std::nullopt},
      {302, "http://10.0.0.1:3000/", "GET", std::nullopt},
      {302, "http://evil.test:3000/", "GET", std::nullopt},
      {302, "//evil.test/", "GET", std::nullopt},
      {302, "http://user:pw@localhost:3000/", "GET", std::nullopt},
      {302, "ftp://localhost:3000/", "GET", std::nullopt},
      {302, "http://localhost:3000 /bad", "GET", std::nullopt},
      {302, "", "GET", std::nullopt},
      // What follows the port is no path: the request line would carry a URL
      // or "*" instead of this server's path.
      {302, "http://localhost:3000http://evil.example/x", "GET", std::nullopt},
      {302, "http://localhost:3000*", "GET", std::nullopt},
      {302, "http://localhost:3000?q", "GET", "/?q"},
      // Ports read as written, without wrapping at 16 bits.
      {302, "http://localhost:68536/x", "GET", std::nullopt},  // 3000 + 65536
      {302, "http://localhost:4294970296/x", "GET", std::nullopt},
      {302, "http://localhost:03000/x", "GET", "/x", "localhost:03000"},
      // Not a redirect at all.
      {300, "/x", "GET", std::nullopt},
      {304, "/x", "GET", std::nullopt},
      {200, "/x", "GET", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.location);
    const auto hop = FollowableRedirect(c.status, c.location, c.method,
                                        "localhost:3000", "/hooks/in",
                                        LocalServerAt(3000));
    EXPECT_EQ(hop.has_value(), c.want_target.has_value());
    // EXPECT_EQ does not stop a failing row, so both values must be present before they are
    // dereferenced below.
    if (!hop || !c.want_target) continue;
    EXPECT_EQ(hop->target, *c.want_target);
    EXPECT_EQ(hop->host, c.want_host);
    EXPECT_EQ(hop->becomes_get, c.want_get);
  }
}

TEST(FollowableRedirect, NoPortOrAnEmptyOneMeansEighty) {
  struct Case {
    std::string location;
    int port;
    bool want_followed;
  };
  const Case cases[] = {
      {"http://localhost/x", 80, true},
      {"http://localhost:/x", 80, true},
      {"http://localhost:80/x", 80, true},
      {"http://localhost:/x", 3000, false},
      {"http://localhost:65616/x", 80, false},  // 80 + 65536
      {"http://localhost:0/x", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto hop =
        FollowableRedirect(302, c.location, "GET",
                           "localhost:" + std::to_string(c.port), "/",
                           LocalServerAt(c.port));
    EXPECT_EQ(hop.has_value(), c.want_followed);
  }
}

// Braces are not allowed in a URL path, so "/a{b}" cannot serve as a base URL. "/ok" needs nothing
// from the current path and must still be followed.
TEST(FollowableRedirect, ATargetThatIsNoUrlStillResolvesAbsoluteLocations) {
  const auto hop =
      FollowableRedirect(302, "/ok", "GET", "localhost:3000", "/a{b}",
                         LocalServerAt(3000));
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->target, "/ok");
}

TEST(ChangesHostName, ComparesNamesNotPorts) {
  EXPECT_FALSE(ChangesHostName("localhost:3000", "LOCALHOST:3000"));
  EXPECT_TRUE(ChangesHostName("localhost:3000", "127.0.0.1:3000"));
  EXPECT_TRUE(ChangesHostName("[::1]:3000", "localhost:3000"));
  EXPECT_FALSE(ChangesHostName("[::1]:3000", "[::1]:3000"));
}

}  // namespace
}  // namespace qv::local

namespace qv::local {
namespace {

// Another origin the developer named: only it is reachable, by any writing
// of its name or address, and only with its scheme and port.
TEST(FollowableRedirect, OnlyWithinANamedOrigin) {
  struct Case {
    LocalServer server;
    std::string location;
    bool want_followed;
  };
  const LocalServer tls{.port = 8443, .https = true};
  const LocalServer app{.host = "app", .port = 3000};
  const LocalServer second{.host = "127.0.0.2", .port = 3000};
  // The host is held without brackets. Addresses match by value, so [0:0::1] is accepted for ::1.
  const LocalServer v6{.host = "::1", .port = 3000};
  // The capitals must not matter when compared with app.internal. User information in the Location
  // is refused even though scheme, host and port all fit.
  const LocalServer app_tls{.host = "App.Internal", .port = 443, .https = true};
  const Case cases[] = {
      {tls, "/next", true},
      {tls, "https://localhost:8443/x", true},
      {tls, "https://127.0.0.1:8443/x", true},
      {tls, "http://localhost:8443/x", false},   // down to plain http
      {tls, "https://localhost:8444/x", false},  // another port
      {app, "http://APP:3000/x", true},
      {app, "http://localhost:3000/x", false},
      {app, "http://127.0.0.1:3000/x", false},
      {app, "http://app.evil:3000/x", false},
      {app, "http://app:3001/x", false},
      {second, "http://127.0.0.2:3000/x", true},
      {second, "http://127.0.0.1:3000/x", false},
      {second, "http://localhost:3000/x", false},
      {v6, "http://[0:0::1]:3000/x", true},
      {v6, "http://127.0.0.1:3000/x", false},
      {app_tls, "https://app.internal/x", true},  // no port: 443
      {app_tls, "https://app.internal:443/x", true},
      {app_tls, "http://app.internal/x", false},
      {app_tls, "https://user@app.internal/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OriginUrl(c.server) + " -> " + c.location);
    const auto hop = FollowableRedirect(302, c.location, "GET",
                                        HostField(c.server), "/in", c.server);
    EXPECT_EQ(hop.has_value(), c.want_followed);
  }
}

// An IPv6 host gets brackets in both forms, since its colons would otherwise run into the port.
// The port is written even where it is the scheme's default, as with https on 443.
TEST(LocalServer, HostFieldAndOrigin) {
  struct Case {
    LocalServer server;
    std::string host_field;
    std::string origin;
  };
  const Case cases[] = {
      {LocalServerAt(3000), "localhost:3000", "http://localhost:3000"},
      {{.port = 8443, .https = true},
       "localhost:8443",
       "https://localhost:8443"},
      {{.host = "app", .port = 3000}, "app:3000", "http://app:3000"},
      {{.host = "::1", .port = 3000}, "[::1]:3000", "http://[::1]:3000"},
      {{.host = "127.0.0.2", .port = 443, .https = true},
       "127.0.0.2:443",
       "https://127.0.0.2:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostField(c.server), c.host_field);
    EXPECT_EQ(OriginUrl(c.server), c.origin);
  }
}

// Brackets are accepted only around an IPv6 address and are removed, which gives the form
// LocalServer holds in its host. A port, path, user information or line break is refused, so the
// result is a bare host.
TEST(ReadLocalHost, NamesAndAddressesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nullopt: refused
  };
  // One trailing dot is accepted and kept, while an empty label at the start or in the middle is
  // refused. DNS allows 63 characters in a label, so 64 is the first length too long.
  const Case cases[] = {
      {"app", "app"},
      {"host.docker.internal", "host.docker.internal"},
      {"my_app-1", "my_app-1"},
      {"app.", "app."},
      {"127.0.0.2", "127.0.0.2"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[fd00::2]", "fd00::2"},
      {"", std::nullopt},
      {"app:3000", std::nullopt},
      {"[app]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"a..b", std::nullopt},
      {".app", std::nullopt},
      {"a b", std::nullopt},
      {"app/x", std::nullopt},
      {"u@app", std::nullopt},
      {"app?x", std::nullopt},
      {"app#x", std::nullopt},
      {"app\r\nX: y", std::nullopt},
      {std::string(64, 'a'), std::nullopt},  // a label of 64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ReadLocalHost(c.text);
    // ASSERT ends the whole test at the first row with the wrong outcome, so the rows after it are
    // not checked.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace qv::local
