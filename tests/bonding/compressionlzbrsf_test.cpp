#include "bonding/compressionlzbrsf.h"
#include "tests/bonding/codecsamples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using testing::RandomBytes;
using testing::TBytes;
const auto Text = testing::SampleText;

TBytes CompressSF(const TBytes& In, int32_t Capacity = 65536)
{
  return testing::CompressFresh<TCompressionAlgorithmLZBRSF>(In, Capacity);
}

bool ExpandSF(const TBytes& Stream, int32_t Expected, TBytes& Out)
{
  return testing::ExpandInto<TCompressionAlgorithmLZBRSF>(Stream, Expected, Out);
}

TEST(LZBRSFTest, GoldenStreams)
{
  const std::string Abc = "abcabcabcabc";
  EXPECT_EQ(CompressSF(TBytes(Abc.begin(), Abc.end())), (TBytes{0x0C, 0x61, 0x62, 0x63, 0x61, 0x51, 0x00}));
  EXPECT_EQ(CompressSF(TBytes(16, 'x')), (TBytes{0x0C, 'x', 'x', 'x', 'x', 0x2E, 0x00, 0x00}));
}

// A literal run of Count bytes after a 7-byte prefix stream: its tag shows
// the length field chosen.
TEST(LZBRSFTest, LiteralRunTags)
{
  struct TCase
  {
    size_t Count;
    uint8_t Tag;
  } Cases[] = {{60, 0xEC}, {61, 0xF0}, {256, 0xF0}, {257, 0xF4}, {65537, 0xF8}};
  for (const auto& C : Cases)
  {
    const std::string Abc = "abcabcabcabc";
    TBytes In(Abc.begin(), Abc.end());
    const TBytes Tail = RandomBytes(C.Count, 0x1234567u);
    In.insert(In.end(), Tail.begin(), Tail.end());
    const TBytes Stream = CompressSF(In, 70000);
    ASSERT_GT(Stream.size(), 8u) << C.Count;
    EXPECT_EQ(Stream[7], C.Tag) << C.Count;
    TBytes Out;
    ASSERT_TRUE(ExpandSF(Stream, int32_t(In.size()), Out)) << C.Count;
    EXPECT_EQ(Out, In);
  }
}

TEST(LZBRSFTest, RoundTripsTextAndRefusesWhatDoesNotShrink)
{
  for (size_t Size : {100u, 1400u, 9000u, 65536u})
  {
    const TBytes In = Text(Size);
    const TBytes Stream = CompressSF(In);
    ASSERT_FALSE(Stream.empty()) << Size;
    EXPECT_LT(Stream.size(), In.size());
    TBytes Out;
    ASSERT_TRUE(ExpandSF(Stream, int32_t(In.size()), Out)) << Size;
    EXPECT_EQ(Out, In);
    // A stream that ends early fails (a shorter expected length can pass:
    // a last token that does not fit ends the stream like pad bytes do).
    EXPECT_FALSE(ExpandSF(Stream, int32_t(In.size()) + 1, Out)) << Size;
  }
  EXPECT_TRUE(CompressSF(RandomBytes(1400, 7)).empty());
  EXPECT_TRUE(CompressSF(TBytes{}).empty());
  // A destination too small for the stream fails instead of writing past it.
  EXPECT_TRUE(CompressSF(Text(1400), 40).empty());
}

TEST(LZBRSFTest, ShortInputsStayWithinBounds)
{
  testing::ExpectShortInputsRefused<TCompressionAlgorithmLZBRSF>();
}

TEST(LZBRSFTest, TrailingPadAndFillerEndTheStream)
{
  const TBytes Golden{0x0C, 0x61, 0x62, 0x63, 0x61, 0x51, 0x00};
  for (uint8_t Filler : {uint8_t(0x00), uint8_t(0xE4)})
  {
    TBytes Stream = Golden;
    Stream.insert(Stream.end(), 11, Filler);
    TBytes Out;
    ASSERT_TRUE(ExpandSF(Stream, 12, Out)) << int(Filler);
    EXPECT_EQ(std::string(Out.begin(), Out.end()), "abcabcabcabc");
  }
}

TEST(LZBRSFTest, CorruptStreamsFail)
{
  struct TCase
  {
    const char* What;
    TBytes Stream;
    int32_t Expected;
  } Cases[] = {
      {"expected length 0", {0x00, 'a'}, 0},
      {"ends inside a 3-byte copy", {0x00, 'a', 0x02, 0x00}, 5},
      {"ends inside a short copy", {0x00, 'a', 0x01}, 5},
      {"ends inside a literal length", {0xF4, 0x01}, 300},
      {"literal run past the input", {0x0C, 'a', 'b'}, 4},
      {"copy before the start", {0x00, 'a', 0x21, 0x00}, 5},
      {"long copy at offset 0", {0x00, 'a', 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}, 5},
      {"very long copy at offset 0", {0x00, 'a', 0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 5},
      {"copy past the expected length", {0x00, 'a', 0x2E, 0x00, 0x00}, 5},
      {"empty stream", {}, 5},
  };
  for (const auto& C : Cases)
  {
    TBytes Out;
    EXPECT_FALSE(ExpandSF(C.Stream, C.Expected, Out)) << C.What;
  }
}

TEST(LZBRSFTest, EveryCopyFormDecodes)
{
  // 'a', then copies of 1 byte back: short (length 4), 3-byte (length 20),
  // long (length 100, offset 1), very long (length 9000, offset 1), then
  // the end token.
  const TBytes Stream{0x00,    'a',  0x01, 0x00, 0x02 | 19 << 2, 0x00, 0x00, 0x03 | (99 & 31) << 3,
                      99 >> 5, 0x01, 0x00, 0x00, 0x00,           0x07, 0x28, 0x23,
                      0x00,    0x00, 0x01, 0x00, 0x00,           0x00, 0x07, 0x00,
                      0x00,    0x00, 0x00};
  TBytes Out;
  ASSERT_TRUE(ExpandSF(Stream, 1 + 4 + 20 + 100 + 9000, Out));
  EXPECT_EQ(Out, TBytes(Out.size(), 'a'));
}

} // namespace
} // namespace corvalin
