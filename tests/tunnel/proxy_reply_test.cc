#include "tunnel/internal/proxy_reply.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

namespace qv::tunnel {
namespace {

TEST(ConnectReplyHeaderEnd, EndsAfterTheEmptyLine) {
  const struct {
    std::string received;
    std::size_t want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 19},
      {"HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", 19},  // tunnel bytes follow
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\nHTTP/1.1 101", 27},
      {"HTTP/1.1 200 OK\r\n\r", std::string::npos},
      {"HTTP/1.1 200 OK\n\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(ConnectReplyHeaderEnd(c.received), c.want);
  }
}

TEST(ParseConnectReply, OnlyA2xxStatusLineOpensTheTunnel) {
  // Either the status code or the whole failure text.
  const struct {
    std::string header;
    std::variant<int, std::string> want;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x/1\r\nVia:\t1.1 p\r\n\r\n", 200},
      {"HTTP/1.1 204\r\n\r\n", 204},
      {"HTTP/1.1 200 \r\n\r\n", 200},
      {"HTTP/1.1 299 Fine \xC3\xA9t\xC3\xA9\r\n\r\n", 299},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200},
      // The review's case: a "2" after the first space is not enough.
      {" 2\r\n\r\n", "malformed status line \" 2\""},
      {"HTTP/1.1 2\r\n\r\n", "malformed status line \"HTTP/1.1 2\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed status line \"HTTP/1.1 20 OK\""},
      {"HTTP/1.1 2000\r\n\r\n", "malformed status line \"HTTP/1.1 2000\""},
      {"HTTP/1.1 200OK\r\n\r\n", "malformed status line \"HTTP/1.1 200OK\""},
      {"HTTP/2 200\r\n\r\n", "malformed status line \"HTTP/2 200\""},
      {"HTTP/1.x 200\r\n\r\n", "malformed status line \"HTTP/1.x 200\""},
      {"http/1.1 200 OK\r\n\r\n", "malformed status line \"http/1.1 200 OK\""},
      {"ICY 200 OK\r\n\r\n", "malformed status line \"ICY 200 OK\""},
      {"HTTP/1.1  200 OK\r\n\r\n",
       "malformed status line \"HTTP/1.1  200 OK\""},
      {"HTTP/1.1 200 O\x01K\r\n\r\n",
       "malformed status line \"HTTP/1.1 200 O?K\""},
      {"HTTP/1.1 200 OK\n\r\n\r\n",
       "malformed status line \"HTTP/1.1 200 OK?\""},
      {"\r\n\r\n", "malformed status line \"\""},
      {"HTTP/1.1 " + std::string(100, '9') + "\r\n\r\n",
       "malformed status line \"HTTP/1.1 " + std::string(71, '9') + "...\""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       "proxy answered \"HTTP/1.1 407 Proxy Authentication Required\""},
      {"HTTP/1.1 199 Early\r\n\r\n", "proxy answered \"HTTP/1.1 199 Early\""},
      {"HTTP/1.1 300 Choices\r\n\r\n",
       "proxy answered \"HTTP/1.1 300 Choices\""},
      {"HTTP/1.1 502\r\n\r\n", "proxy answered \"HTTP/1.1 502\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
       "malformed header field in the proxy's reply"},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",
       "malformed header field in the proxy's reply"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",
       "malformed header field in the proxy's reply"},
      {"HTTP/1.1 200 OK\r\n folded: v\r\n\r\n",
       "malformed header field in the proxy's reply"},
      {"HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n",
       "malformed header field in the proxy's reply"},
      {std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 27),
       "malformed header field in the proxy's reply"},
      {"HTTP/1.1 200 OK\r\n", "incomplete reply header"},
      {"HTTP/1.1 200 OK\r\n\r\nextra", "incomplete reply header"},
      {"", "incomplete reply header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ParseConnectReply(c.header);
    if (const int* status = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *status);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

TEST(Socks5Replies, MethodChoice) {
  const struct {
    std::array<std::uint8_t, 2> reply;
    bool offered_password;
    std::variant<Socks5Auth, std::string> want;
  } cases[] = {
      {{5, 0x00}, false, Socks5Auth::kNone},
      {{5, 0x00}, true, Socks5Auth::kNone},
      {{5, 0x02}, true, Socks5Auth::kPassword},
      {{5, 0x02},
       false,
       "proxy chose authentication method 0x02, which was not offered"},
      {{5, 0x01},
       true,
       "proxy chose authentication method 0x01, which was not offered"},
      {{5, 0xFF}, true, "no acceptable authentication method"},
      {{4, 0x00}, false, "not a SOCKS5 proxy (reply version 4)"},
      {{'H', 'T'}, false, "not a SOCKS5 proxy (reply version 72)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.reply[0]) << " " << int(c.reply[1]) << " "
                 << c.offered_password);
    const auto got = CheckSocks5MethodChoice(c.reply, c.offered_password);
    if (const auto* auth = std::get_if<Socks5Auth>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *auth);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

TEST(Socks5Replies, AuthStatus) {
  const struct {
    std::array<std::uint8_t, 2> reply;
    std::string want_failure;  // empty: accepted
  } cases[] = {
      {{1, 0}, ""},
      {{1, 1}, "authentication failed"},
      {{1, 0xFF}, "authentication failed"},
      {{5, 0}, "malformed authentication reply (version 5)"},
      {{0, 0}, "malformed authentication reply (version 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_failure);
    const auto got = CheckSocks5AuthStatus(c.reply);
    EXPECT_EQ(got ? "" : got.error().message(), c.want_failure);
  }
}

TEST(Socks5Replies, ConnectReply) {
  const struct {
    std::array<std::uint8_t, 5> head;
    std::variant<std::size_t, std::string> want;  // bytes still to read
  } cases[] = {
      {{5, 0, 0, 0x01, 127}, std::size_t{5}},
      {{5, 0, 0, 0x04, 0}, std::size_t{17}},
      {{5, 0, 0, 0x03, 10}, std::size_t{12}},
      {{5, 0, 0, 0x03, 255}, std::size_t{257}},
      {{5, 0, 0, 0x03, 0}, std::size_t{2}},
      {{5, 0x01, 0, 0x01, 0},
       "connect failed: general SOCKS server failure (0x01)"},
      {{5, 0x02, 0, 0x01, 0},
       "connect failed: connection not allowed by ruleset (0x02)"},
      {{5, 0x03, 0, 0x01, 0}, "connect failed: network unreachable (0x03)"},
      {{5, 0x04, 0, 0x01, 0}, "connect failed: host unreachable (0x04)"},
      {{5, 0x05, 0, 0x01, 0}, "connect failed: connection refused (0x05)"},
      {{5, 0x06, 0, 0x01, 0}, "connect failed: TTL expired (0x06)"},
      {{5, 0x07, 0, 0x01, 0}, "connect failed: command not supported (0x07)"},
      {{5, 0x08, 0, 0x01, 0},
       "connect failed: address type not supported (0x08)"},
      {{5, 0x09, 0, 0x01, 0}, "connect failed: unknown reply code (0x09)"},
      {{5, 0xFF, 0, 0x01, 0}, "connect failed: unknown reply code (0xff)"},
      {{4, 0, 0, 0x01, 0}, "malformed connect reply (version 4)"},
      {{0, 0x5A, 0, 0, 0}, "malformed connect reply (version 0)"},  // SOCKS4
      {{5, 0, 0x01, 0x01, 0}, "malformed connect reply (reserved byte 0x01)"},
      {{5, 0, 0x80, 0x01, 0}, "malformed connect reply (reserved byte 0x80)"},
      {{5, 0, 0, 0x02, 0}, "malformed connect reply (address type 0x02)"},
      {{5, 0, 0, 0x00, 0}, "malformed connect reply (address type 0x00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const auto got = CheckSocks5ConnectReply(c.head);
    if (const auto* rest = std::get_if<std::size_t>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *rest);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

}  // namespace
}  // namespace qv::tunnel
