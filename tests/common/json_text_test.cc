// The hand-written JSON: strings escaped for a page, error objects.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(AppendJsonString, EscapesForAPageAndRepairsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"<a href=\"/\">&</a>", R"("\u003ca href=\"/\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nq\\\t\r\x01\x1f", R"("line\nq\\\t\r\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", "\"\\u2028\\u2029\xC3\xA9\""},
      {"\xFF\xC3", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    // Starting from "x" shows that the function appends and leaves earlier text alone.
    std::string out = "x";
    AppendJsonString(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(ErrorObject, IsCompactJson) {
  EXPECT_EQ(ErrorObject("failed to create request"),
            R"({"error":"failed to create request"})");
  // 10 bytes before the message, 24 of message and 2 after it.
  EXPECT_EQ(ErrorObject("failed to create request").size(), 36u);
  EXPECT_EQ(ErrorObject("a \"b\" \\ \n"), R"({"error":"a \"b\" \\ \n"})");
}

}  // namespace
}  // namespace qv
