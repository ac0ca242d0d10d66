#include "bonding/compressionlzbrrc.h"
#include "bonding/rangecoder.h"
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

TBytes Compress(const TBytes& In, int32_t Capacity = 65536)
{
  return testing::CompressFresh<TCompressionAlgorithmLZBRRC>(In, Capacity);
}

bool Expand(const TBytes& Stream, int32_t Expected, TBytes& Out)
{
  return testing::ExpandInto<TCompressionAlgorithmLZBRRC>(Stream, Expected, Out);
}

// The stream a peer expects for a known item sequence, coded item by item
// with the model layout: literal tree at 35, match flags 0/1, repeat flag 2,
// distance slot gamma at 291, low distance bits at 3 or 19, length at 547.
struct TReference
{
  TReference() : E(Out.data(), int32_t(Out.size())) { std::fill(std::begin(P), std::end(P), 2048u); }
  void Literal(uint8_t B, bool First = false)
  {
    if (!First)
      E.Encode(P[AfterLiteral ? 0 : 1], 5, 0);
    E.EncodeTree(P, 35, 8, B, 4);
    AfterLiteral = true;
  }
  void Match(uint32_t Distance, uint32_t Length, bool Repeat)
  {
    E.Encode(P[AfterLiteral ? 0 : 1], 5, 1);
    if (AfterLiteral)
      E.Encode(P[2], 5, Repeat ? 1 : 0);
    uint32_t Bonus = 0;
    if (!Repeat)
    {
      const uint32_t Slot = ((Distance - 1) >> 4) + 2;
      E.EncodeGamma(P, 291, Slot);
      E.EncodeTree(P, Slot == 2 ? 3 : 19, 4, (Distance - 1) & 15, 5);
      Bonus = (Distance >= 96) + (Distance >= 2048);
    }
    E.EncodeGamma(P, 547, Length - Bonus);
    AfterLiteral = false;
  }
  TBytes Finish()
  {
    E.Encode(P[AfterLiteral ? 0 : 1], 5, 1);
    if (AfterLiteral)
      E.Encode(P[2], 5, 0);
    E.EncodeGamma(P, 291, uint64_t(1) << 32);
    E.Finish();
    return TBytes(Out.begin(), Out.begin() + E.Length());
  }
  std::vector<uint8_t> Out = std::vector<uint8_t>(4096);
  TRangeEncoder E;
  uint32_t P[803];
  bool AfterLiteral = true;
};

TEST(LZBRRCTest, StreamOfKnownItemsMatchesTheReference)
{
  // Four literals, then a first match (repeat flag 0) of 56 at distance 3,
  // then the end marker after a match (no repeat flag).
  std::string Abc;
  while (Abc.size() < 60)
    Abc += "abc";
  TReference R;
  R.Literal('a', true);
  for (char C : std::string("bca"))
    R.Literal(uint8_t(C));
  R.Match(3, 56, false);
  EXPECT_EQ(Compress(TBytes(Abc.begin(), Abc.end())), R.Finish());

  // 100 bytes of noise twice: one match at distance 100, whose length
  // carries a bonus of 1.
  TBytes In = RandomBytes(100, 99);
  In.insert(In.end(), In.begin(), In.end());
  TReference R2;
  R2.Literal(In[0], true);
  for (size_t I = 1; I < 100; ++I)
    R2.Literal(In[I]);
  R2.Match(100, 100, false);
  EXPECT_EQ(Compress(In), R2.Finish());
}

TEST(LZBRRCTest, RoundTripsAndCutStreamsFail)
{
  for (size_t Size : {100u, 1400u, 9000u, 65536u})
  {
    const TBytes In = testing::SampleText(Size);
    const TBytes Stream = Compress(In);
    ASSERT_FALSE(Stream.empty()) << Size;
    TBytes Out;
    ASSERT_TRUE(Expand(Stream, int32_t(In.size()), Out)) << Size;
    EXPECT_EQ(Out, In);
    EXPECT_FALSE(Expand(Stream, int32_t(In.size()) - 1, Out)) << Size;
    EXPECT_FALSE(Expand(Stream, int32_t(In.size()) + 1, Out)) << Size;
    EXPECT_FALSE(Expand(TBytes(Stream.begin(), Stream.end() - 1), int32_t(In.size()), Out)) << Size;
    // Bytes behind the stream are never read.
    TBytes Padded = Stream;
    Padded.insert(Padded.end(), 9, 0xE4);
    EXPECT_TRUE(Expand(Padded, int32_t(In.size()), Out)) << Size;
  }
}

TEST(LZBRRCTest, RefusesWhatDoesNotShrink)
{
  EXPECT_TRUE(Compress(TBytes{'a'}).empty());
  EXPECT_TRUE(Compress(TBytes{}).empty());
  EXPECT_TRUE(Compress(RandomBytes(1400, 5)).empty());
  EXPECT_TRUE(Compress(testing::SampleText(1400), 40).empty());
  testing::ExpectShortInputsRefused<TCompressionAlgorithmLZBRRC>();
}

TEST(LZBRRCTest, CorruptStreamsFail)
{
  TBytes Out;
  EXPECT_FALSE(Expand(TBytes{0x00, 0x00, 0x00}, 5, Out));
  EXPECT_FALSE(Expand(TBytes{}, 5, Out));
  EXPECT_FALSE(Expand(TBytes{0x10, 0x20, 0x30, 0x40, 0x50}, 0, Out));
  // Noise decodes to something wrong: never a success nor a crash.
  for (uint32_t Seed = 1; Seed < 200; ++Seed)
  {
    const TBytes Noise = RandomBytes(4 + Seed % 60, Seed);
    EXPECT_FALSE(Expand(Noise, 1400, Out)) << Seed;
  }
}

} // namespace
} // namespace corvalin
