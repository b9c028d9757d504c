/*
 * Feeds gzip streams to a decoder whole, in pieces, damaged and with extra bytes behind them.
 * Decode appends to the caller's string up to a limit and returns how much input it used, while
 * finished() tells whether the stream's end was reached. A caller needs both, because stopping at
 * the limit also counts as success.
 */
#include "tunnel/gzip_decoder.h"

#include <gtest/gtest.h>

#include "support/gzip.h"

namespace qv::tunnel {
namespace {

using testing_support::Gzip;

TEST(GzipDecoder, DecodesWholeAndPiecewise) {
  const std::string text = "hello, webhook! " + std::string(3000, 'x');
  const std::string packed = Gzip(text);
  // Pieces of 7 and 1 bytes cut through the ten-byte gzip header and the trailer, so the decoder
  // must carry its state between calls.
  for (const std::size_t piece :
       {packed.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    GzipDecoder decoder;
    std::string out;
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
  EXPECT_FALSE(decoder.finished());
}

TEST(GzipDecoder, CorruptInputFails) {
  const std::string packed = Gzip(std::string(5000, 'a') + "b");
  std::string scrambled = packed;
  // Index 12 lies past the ten-byte header, so the stream still looks like gzip and fails in its
  // compressed data.
  for (std::size_t i = 12; i < 30; ++i) scrambled[i] ^= 0x55;
  std::string bad_checksum = packed;
  // The last eight bytes are the CRC and then the length, four each, so this flips a bit in the
  // CRC while the data still inflates.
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
  // The 8 is the length of "trailing".
  EXPECT_EQ(*used, packed.size() - 8);
}

}  // namespace
}  // namespace qv::tunnel
