/*
 * Checks a streaming gzip decoder that appends to the caller's string and returns how many input
 * bytes it used, or an error. Its state carries over from one Decode call to the next, so each
 * input gets a fresh GzipDecoder. The first tests call Decode directly; the later ones go through
 * DecodeCut, which feeds one input in chosen pieces, often with the cuts that EveryCut generates.
 * Together they cover joined members, the output limit, corrupt data and bytes that follow the
 * last member.
 */
#include "local/internal/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gzip.h"

namespace qv::local {
namespace {

using testing_support::Gzip;

TEST(GzipDecoder, DecodesWholeAndPiecewise) {
  const std::string text = "hello, webhook! " + std::string(3000, 'x');
  const std::string packed = Gzip(text);
  for (const std::size_t piece :
       {packed.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    GzipDecoder decoder;
    std::string out;
    // Advances by whole pieces without looking at the count returned. That works because the limit
    // of 1 MiB is far above the 3016 bytes of text, so no call stops early for lack of room.
    for (std::size_t at = 0; at < packed.size(); at += piece) {
      const auto used = decoder.Decode(
          std::string_view(packed).substr(at, piece), out, 1 << 20);
      ASSERT_TRUE(used) << used.error().message();
    }
    EXPECT_TRUE(decoder.finished());
    EXPECT_EQ(out, text);
  }
}

TEST(GzipDecoder, ABombCostsOnlyTheBytesKept) {
  // 256 MiB of zeros packs into about 256 KiB; decoding stops at the limit
  // without inflating the rest.
  const std::string packed = Gzip(std::string(256u << 20, '\0'));
  GzipDecoder decoder;
  std::string out;
  const auto used = decoder.Decode(packed, out, 10240);
  ASSERT_TRUE(used);
  EXPECT_EQ(out.size(), 10240u);
  EXPECT_LT(*used, 4096u);  // most of the input was never touched
  // The output is full, but the member's end was not reached.
  EXPECT_FALSE(decoder.finished());
}

TEST(GzipDecoder, CorruptInputFails) {
  const std::string packed = Gzip(std::string(5000, 'a') + "b");
  std::string scrambled = packed;
  // Starts at 12 to leave gzip's 10-byte fixed header intact, so this input gets past the magic
  // check that stops "not gzip at all".
  for (std::size_t i = 12; i < 30; ++i) scrambled[i] ^= 0x55;
  std::string bad_checksum = packed;
  // A member ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies in
  // the CRC. The data itself still inflates, and only the final check can notice.
  bad_checksum[bad_checksum.size() - 6] ^= 1;
  const std::string cases[] = {"not gzip at all", scrambled, bad_checksum};
  for (const auto& input : cases) {
    GzipDecoder decoder;
    std::string out;
    const auto used = decoder.Decode(input, out, 1 << 20);
    ASSERT_FALSE(used);
    EXPECT_TRUE(used.error().message().starts_with("corrupt gzip body: "))
        << used.error().message();
  }
}

TEST(GzipDecoder, BytesAfterTheStreamAreLeft) {
  const std::string packed = Gzip("abc") + "trailing";
  GzipDecoder decoder;
  std::string out;
  const auto used = decoder.Decode(packed, out, 100);
  ASSERT_TRUE(used);
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(decoder.finished());
  // The count stops at the member's end, leaving out the 8 bytes of "trailing".
  EXPECT_EQ(*used, packed.size() - 8);
}

// What a decoder made of `packed`, fed in the pieces that `cuts` (sorted
// positions) divide it into.
struct Decoded {
  std::string out;
  bool finished = false;
  bool ignores_rest = false;
  std::string error;
};

// n cuts make n + 1 pieces: {3, 5} on 9 bytes feeds 0-3, 3-5 and 5-9, and no cuts feed everything
// in one call. After an error the rest is not fed, but the output so far is kept.
Decoded DecodeCut(std::string_view packed, const std::vector<std::size_t>& cuts,
                  std::size_t limit = 1 << 20) {
  GzipDecoder decoder;
  Decoded decoded;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : packed.size();
    const auto used =
        decoder.Decode(packed.substr(from, to - from), decoded.out, limit);
    if (!used) {
      decoded.error = used.error().message();
      break;
    }
    // Moves on even if the call used less than its piece; bytes left over at the limit or after
    // the last member are not offered again.
    from = to;
  }
  decoded.finished = decoder.finished();
  decoded.ignores_rest = decoder.ignores_rest();
  return decoded;
}

// Every way of cutting `packed` in two, and one byte at a time.
std::vector<std::vector<std::size_t>> EveryCut(std::string_view packed) {
  // Starts with one empty list, which stands for the uncut input. For n bytes (n > 1) the result
  // holds n + 1 lists: the whole, n - 1 cuts in two, and the bytewise one.
  std::vector<std::vector<std::size_t>> cuts = {{}};
  std::vector<std::size_t> bytewise;
  for (std::size_t at = 1; at < packed.size(); ++at) {
    cuts.push_back({at});
    bytewise.push_back(at);
  }
  cuts.push_back(bytewise);
  return cuts;
}

TEST(GzipDecoder, JoinsEveryMemberWhereverTheInputIsCut) {
  struct Case {
    std::string packed;
    std::string want;
  };
  // The empty member in the third case adds no output, yet must not end the stream before "b".
  const Case cases[] = {
      {Gzip("first ") + Gzip("second"), "first second"},
      {Gzip("one ") + Gzip("two ") + Gzip("three"), "one two three"},
      {Gzip("a") + Gzip("") + Gzip("b"), "ab"},
      {Gzip(std::string(5000, 'x')) + Gzip(std::string(5000, 'y')),
       std::string(5000, 'x') + std::string(5000, 'y')},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : EveryCut(c.packed)) {
      SCOPED_TRACE(testing::Message()
                   << c.want.substr(0, 10) << " in " << cuts.size() + 1
                   << " pieces, first " << (cuts.empty() ? 0 : cuts[0]));
      const Decoded decoded = DecodeCut(c.packed, cuts);
      ASSERT_EQ(decoded.error, "");
      EXPECT_EQ(decoded.out, c.want);
      EXPECT_TRUE(decoded.finished);
      EXPECT_FALSE(decoded.ignores_rest);
    }
  }
}

TEST(GzipDecoder, FinishedOnlyBetweenMembers) {
  const std::string first = Gzip("first");
  const std::string packed = first + Gzip("second");
  struct Case {
    std::size_t end;  // how much of `packed` was fed
    bool want_finished;
    std::string want_out;
  };
  // Output can be complete before the member is: one byte short of the end, all the text is out
  // but `finished` is still false. After a complete member, a lone first magic byte leaves it
  // true, and the second magic byte turns it false because a new member has begun.
  const Case cases[] = {
      {first.size() - 1, false, "first"},  // the checksum's last byte missing
      {first.size(), true, "first"},
      {first.size() + 1, true, "first"},  // one magic byte may still be rest
      {first.size() + 2, false, "first"},
      {packed.size() - 1, false, "firstsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const Decoded decoded =
        DecodeCut(std::string_view(packed).substr(0, c.end), {});
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.finished, c.want_finished);
    EXPECT_EQ(decoded.out, c.want_out);
  }
}

TEST(GzipDecoder, TheLimitHoldsAcrossMembers) {
  const std::string x(4000, 'x'), y(4000, 'y'), z(4000, 'z');
  const std::string packed = Gzip(x) + Gzip(y) + Gzip(z);
  for (const auto& cuts :
       std::vector<std::vector<std::size_t>>{{}, {packed.size() / 2}}) {
    // The limit counts the whole output string, not one call or one member: 4000 + 4000 + 2240
    // makes 10240, so z is cut short and its member stays unfinished.
    const Decoded decoded = DecodeCut(packed, cuts, 10240);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.out, (x + y + z).substr(0, 10240));
    EXPECT_FALSE(decoded.finished);
  }
  // A limit met exactly at a member's end.
  const Decoded exact = DecodeCut(Gzip(x) + Gzip(y), {}, 8000);
  // With no room left for output, the decoder must still read y's trailer to count as finished.
  EXPECT_EQ(exact.out, x + y);
  EXPECT_TRUE(exact.finished);
}

TEST(GzipDecoder, BytesOfNoMemberAfterTheLastAreIgnored) {
  const std::string members = Gzip("abc") + Gzip("def");
  const std::string trailers[] = {
      std::string(512, '\0'), "garbage", "\x1f", "\x1f\x8a rest", "\x8b\x1f",
      "x" + Gzip("late"),  // a member after garbage is garbage too
  };
  for (const auto& trailer : trailers) {
    const std::string packed = members + trailer;
    // Cutting right after the "x" of the last trailer makes the next piece start with a valid
    // member, which must still be ignored. So the decision to ignore has to outlast the call.
    for (const auto& cuts : EveryCut(packed)) {
      SCOPED_TRACE(testing::Message() << trailer.size() << " bytes cut at "
                                      << (cuts.empty() ? 0 : cuts[0]));
      const Decoded decoded = DecodeCut(packed, cuts);
      ASSERT_EQ(decoded.error, "");
      EXPECT_EQ(decoded.out, "abcdef");
      EXPECT_TRUE(decoded.finished);
      // A lone 0x1f could still be the start of a member, so nothing is decided yet. "\x1f\x8a" is
      // settled by its second byte, even when the two arrive in separate calls.
      EXPECT_EQ(decoded.ignores_rest, trailer != "\x1f");
    }
  }
}

TEST(GzipDecoder, ALaterMemberThatIsCorruptFails) {
  std::string bad_checksum = Gzip(std::string(5000, 'a') + "b");
  bad_checksum[bad_checksum.size() - 6] ^= 1;
  std::string bad_method = Gzip("x");
  // The third byte names the compression method, and gzip defines only 8, deflate. The magic bytes
  // before it are intact, so this counts as a broken member and not as ignorable rest.
  bad_method[2] = 9;
  for (const auto& second : {bad_checksum, bad_method}) {
    // The good first member must not hide the error in the second.
    const Decoded decoded = DecodeCut(Gzip("fine") + second, {});
    EXPECT_TRUE(decoded.error.starts_with("corrupt gzip body: "))
        << decoded.error;
  }
}

}  // namespace
}  // namespace qv::local
