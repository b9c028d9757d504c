#include "tunnel/records.h"

#include <gtest/gtest.h>

namespace qv::tunnel {
namespace {

TEST(DecodeConnected, KindsCaseAndNull) {
  struct Case {
    std::string text;
    bool ok;
    ConnectedMsg want;
  };
  const Case cases[] = {
      {R"({"type":"connected","token":"t","tunnel_url":"https://x/t","anonymous":true})",
       true,
       {"connected", "t", "https://x/t", true}},
      {R"({"TUNNEL_URL":"u","Token":"t","Anonymous":false,"extra":[1]})",
       true,
       {"", "t", "u", false}},
      // An exact key wins over one that differs in case, wherever it stands.
      {R"({"Token":"folded","token":"exact"})", true, {"", "exact", "", false}},
      {R"({"token":"exact","TOKEN":"folded"})", true, {"", "exact", "", false}},
      {R"({"type":null,"anonymous":null})", true, {}},
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"anonymous":"yes"})", false, {}},
      {R"({"token":5})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {R"({"token":"a")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = DecodeConnected(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->token, c.want.token);
    EXPECT_EQ(got->tunnel_url, c.want.tunnel_url);
    EXPECT_EQ(got->anonymous, c.want.anonymous);
  }
}

TEST(DecodeEvent, WhatIsAnEvent) {
  struct Case {
    std::string text;
    bool is_event;
  };
  const Case cases[] = {
      {R"({"request_id":"1","method":"POST"})", true},
      {R"({"type":"ping"})", false},
      {R"({"type":""})", true},
      {R"({"type":7})", true},
      {R"({"type":null})", true},
      {R"({"Type":"ping"})",
       true},  // the control check matches the key exactly
      {"null", true},
      {"[]", false},
      {R"("text")", false},
      {"42", false},
      {"true", false},
      {"{", false},
      {R"({"headers":{"X-A":1}})", false},
      {R"({"headers":["a"]})", false},
      {R"({"method":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeEvent(c.text).has_value(), c.is_event);
  }
}

TEST(DecodeMessage, FieldsHeadersAndInvalidUtf8) {
  const auto msg = DecodeMessage(
      R"({"request_id":"r1","METHOD":"PUT","path":"/a?b=1","headers":{"X-One":"1","x-null":null},)"
      R"("body":"{\"k\":\"\u00e9\"}","provider":"github","event_type":"push","ignored":{}})");
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->request_id, "r1");
  EXPECT_EQ(msg->method, "PUT");
  EXPECT_EQ(msg->path, "/a?b=1");
  EXPECT_EQ(msg->body, "{\"k\":\"\xC3\xA9\"}");
  EXPECT_EQ(msg->provider, "github");
  EXPECT_EQ(msg->event_type, "push");
  EXPECT_EQ(msg->headers, (HeaderList{{"X-One", "1"}, {"x-null", ""}}));

  // Each byte that is not valid UTF-8 reads as U+FFFD.
  const auto bad = DecodeMessage("{\"body\":\"a\xFF\xC3(b\xED\xA0\x80\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "a\uFFFD\uFFFD(b\uFFFD\uFFFD\uFFFD");

  const auto empty = DecodeMessage("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->request_id.empty() && empty->method.empty() &&
              empty->headers.empty());
}

TEST(EncodeResponse, CompactOrderedAndEscaped) {
  struct Case {
    Response response;
    std::string want;
  };
  const Case cases[] = {
      {{"r1", 200, "ok"},
       R"({"request_id":"r1","status_code":200,"body":"ok"})"},
      {{"", 204, ""}, R"({"request_id":"","status_code":204,"body":""})"},
      {{"x", 200, "<a href=\"/\">&</a>"},
       R"({"request_id":"x","status_code":200,"body":"\u003ca href=\"/\"\u003e\u0026\u003c/a\u003e"})"},
      {{"x", 200, "line\nq\\\t\r\x01\x1f\x7f"},
       R"({"request_id":"x","status_code":200,"body":"line\nq\\\t\r\u0001\u001f)"
       "\x7f\"}"},
      {{"x", 200, "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9"},
       R"({"request_id":"x","status_code":200,"body":"\u2028\u2029)"
       "\xC3\xA9\"}"},
      {{"x", 500, "\xFF\xC3"},
       R"({"request_id":"x","status_code":500,"body":"\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeResponse(c.response), c.want);
  }
}

TEST(DecodeEvent, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\ud800)", "\uFFFD"},
      {R"(a\uDFFFb)", "a\uFFFDb"},
      {R"(\ud800\ud800)", "\uFFFD\uFFFD"},
      {R"(\ud800x\udc00)", "\uFFFDx\uFFFD"},
      {R"(\ud83d\ude00)", "\U0001F600"},  // a pair stays one character
      {R"(\\ud800)", R"(\ud800)"},        // an escaped backslash, no escape
      {R"(\u00e9\ud800)", "\u00E9\uFFFD"},
  };
  for (const auto& [escaped, want] : cases) {
    SCOPED_TRACE(escaped);
    const std::string text =
        R"({"request_id":"r","event_type":")" + escaped + R"("})";
    // Both ways in: a text the caller keeps, and one it gives up (freed
    // while the repaired copy is parsed).
    for (const auto& event : {DecodeEvent(text), TakeEvent(text)}) {
      ASSERT_TRUE(event);
      EXPECT_EQ(event->event_type, want);
      EXPECT_EQ(event->request_id, "r");
    }
  }
}

TEST(DecodeEvent, DeepMembersThatAreIgnoredDoNotDropTheEvent) {
  const auto nested = [](std::size_t depth) {
    return R"({"request_id":"deep","extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  const auto deep = DecodeEvent(nested(10000));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->request_id, "deep");
  EXPECT_FALSE(DecodeEvent(nested(10001)));  // past the bound: not read
}

}  // namespace
}  // namespace qv::tunnel
