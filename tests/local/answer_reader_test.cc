/*
 * Drives AnswerReader by hand with canned HTTP bytes, with no socket involved. Each round asks the
 * reader for Space, copies bytes into it and reports them with Received; the end of the stream
 * goes in through Ended and a full buffer through Failed. Feed runs that loop and flattens the
 * result into an Outcome, which the table test compares field by field. The second test runs its
 * own loop, because it must count the bytes taken.
 */
#include "local/internal/answer_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "local/http.h"
#include "support/gzip.h"

namespace qv::local {
namespace {

using testing_support::Gzip;

// The cases below fill this by position, so the order of the fields matters. Trailing fields left
// out keep their defaults: {true, "..."} also expects status 0, not reusable and before_answer
// false.
struct Outcome {
  bool failed = false;
  std::string text;  // the failure's message, or the body
  int status = 0;
  bool reusable = false;
  bool before_answer = false;
};

// Feeds `bytes` `segment` at a time, then the end of the stream unless
// `ends` is false (the server keeps the connection open).
Outcome Feed(std::string_view bytes, std::size_t segment, bool head = false,
             bool gzip = true, bool ends = true) {
  AnswerReader reader(head, gzip);
  AnswerReader::Step step = AnswerReader::Step::kMore;
  while (step == AnswerReader::Step::kMore) {
    // Asked for anew each round, as Received may have changed what is left. An empty span is
    // tested first, because copying zero bytes would never move the loop on.
    const std::span<char> space = reader.Space();
    if (space.empty()) {
      step = reader.Failed(boost::system::errc::make_error_code(
          boost::system::errc::no_buffer_space));
    } else if (!bytes.empty()) {
      // With segment 7 and 3 bytes left, this copies 3. None of the three values is zero here, so
      // the input shrinks each round.
      const std::size_t n = std::min({segment, space.size(), bytes.size()});
      std::memcpy(space.data(), bytes.data(), n);
      bytes.remove_prefix(n);
      step = reader.Received(n);
    } else if (ends) {
      // The step must be other than kMore from here, or the loop would call Ended again and again.
      step = reader.Ended();
    } else {
      break;
    }
  }
  Outcome outcome;
  // Read ahead of the branches, because the failure cases compare it too.
  outcome.before_answer = reader.before_answer();
  if (step == AnswerReader::Step::kFailed) {
    outcome.failed = true;
    outcome.text = reader.failure().message();
    return outcome;
  }
  // Reached only when `ends` is false and the input ran out. A reader that waits for a close it
  // doesn't need thus shows up as a wrong text instead of a hang.
  if (step == AnswerReader::Step::kMore) {
    outcome.text = "still reading";
    return outcome;
  }
  outcome.text = reader.answer().body;
  outcome.status = reader.answer().status_code;
  outcome.reusable = reader.answer().reusable;
  return outcome;
}

TEST(AnswerReader, ReadsTheSameWhateverTheSegments) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  const std::string gz = Gzip("packed");
  struct Case {
    std::string name;
    std::string bytes;
    bool head = false;
    bool ends = true;
    Outcome want;
  };
  // The fourth value is `ends`. Where it is false, the reader has to find the end of the answer
  // from the framing alone; bodies delimited or cut short by the close need it true, and those are
  // not reusable.
  const Case cases[] = {
      {"kept alive", ok, false, false, {false, "hi", 200, true}},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" +
           ok,
       false,
       false,
       {false, "hi", 200, true}},
      {"HEAD has no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       true,
       false,
       {false, "", 200, true}},
      {"until the end of the stream",
       "HTTP/1.0 200 OK\r\n\r\nall of it",
       false,
       true,
       {false, "all of it", 200, false}},
      {"chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false,
       false,
       {false, "abcde", 201, true}},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz,
       false,
       false,
       {false, "packed", 200, true}},
      {"body cut at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" +
           std::string(20000, 'b'),
       false,
       false,
       {false, std::string(kLocalBodyLimit, 'b'), 200, false}},
      {"a body cut short keeps what came",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       false,
       true,
       {false, "half", 200, false}},
      {"nothing at all",
       "",
       false,
       true,
       {true, "connection closed before an answer", 0, false, true}},
      {"closed in the header",
       "HTTP/1.1 200 OK\r\nContent-Le",
       false,
       true,
       {true, "connection closed in the middle of the answer"}},
      {"no status",
       "HTTP/1.1 099 X\r\n\r\n",
       false,
       true,
       {true, "malformed answer: bad status"}},
      {"header without end",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'x'),
       false,
       true,
       {true, "malformed answer: header limit exceeded"}},
      {"corrupt gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n"
       "\x1f\x8b\x01\x02",
       false,
       true,
       {true, "corrupt gzip body: unknown compression method"}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits each CRLF and chunk size; the last value offers the whole input at
    // once, as far as Space allows.
    for (const std::size_t segment :
         {std::size_t{1}, std::size_t{7}, c.bytes.size() + 1}) {
      SCOPED_TRACE(c.name + ", segments of " + std::to_string(segment));
      const Outcome got = Feed(c.bytes, segment, c.head, true, c.ends);
      EXPECT_EQ(got.failed, c.want.failed);
      EXPECT_EQ(got.text, c.want.text);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.reusable, c.want.reusable);
      EXPECT_EQ(got.before_answer, c.want.before_answer);
    }
  }
}

TEST(AnswerReader, NeverTakesMoreThanOneAnswersBound) {
  // Chunk extensions are bounded by nobody but the reader: it stops asking
  // for bytes at 64 KiB plus the body limit.
  std::string flood = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk takes 109 bytes (4 + 100 + 2 + 3) and yields one byte of body, so the bytes
  // received grow far faster than the body does.
  while (flood.size() < (1u << 20))
    flood += "1;e=" + std::string(100, 'e') + "\r\nz\r\n";
  AnswerReader reader(false, false);
  std::size_t taken = 0;
  std::span<char> space = reader.Space();
  while (!space.empty() && taken < flood.size()) {
    const std::size_t n = std::min(space.size(), flood.size() - taken);
    std::memcpy(space.data(), flood.data() + taken, n);
    taken += n;
    // The reader doesn't stop by itself at the bound; only the empty Space tells the caller.
    ASSERT_EQ(reader.Received(n), AnswerReader::Step::kMore);
    space = reader.Space();
  }
  EXPECT_TRUE(space.empty());
  EXPECT_EQ(taken, 64u * 1024 + kLocalBodyLimit);
  // The status and part of the body have arrived, so running out of room ends the answer with what
  // was kept instead of failing it. The unread rest rules out reuse.
  ASSERT_EQ(reader.Failed(boost::system::errc::make_error_code(
                boost::system::errc::no_buffer_space)),
            AnswerReader::Step::kDone);
  EXPECT_FALSE(reader.answer().reusable);
  // Built from the body's own size, so this checks that no extension bytes leaked in, not how long
  // the body is.
  EXPECT_EQ(reader.answer().body,
            std::string(reader.answer().body.size(), 'z'));
}

}  // namespace
}  // namespace qv::local
