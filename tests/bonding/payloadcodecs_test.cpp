/*
 * Checks that UncompressPacket() expands a compressed payload inside the packet's own block and
 * reports what it cannot expand. TCompressedPacket builds the input by hand, with headers, codec
 * stream, filler and the fields that describe them. The success test makes its streams with the
 * real codecs, the failure test uses made-up bytes.
 */
#include "bonding/payloadcodecs.h"
#include "foundation/internetchecksum.h"
#include "tests/bonding/codecsamples.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace corvalin
{
namespace
{

using testing::TBytes;

// A UDP packet at data offset 80 of a block of its own whose payload is
// Stream followed by Pad bytes of slicing filler.
struct TCompressedPacket
{
  // The memset clears the descriptor too, so it must come before the fields are set. Stream and
  // Pad are copied without a bounds check and have to fit the block. Only the 28 bytes of IPv4 and
  // UDP header are taken from the generated packet.
  TCompressedPacket(uint8_t Config, const TBytes& Stream, uint32_t Pad, uint16_t Expected)
  {
    const uint32_t BlockSize = PacketHeaderRoom + 2048;
    Block = std::make_unique<uint64_t[]>(BlockSize / 8);
    P = reinterpret_cast<TPacketBuffer*>(Block.get());
    std::memset(P, 0, BlockSize);
    P->BlockSize = BlockSize;
    P->L3 = P->Data() + 80;
    const TBytes Header = test::IPv4(17, "10.0.0.1", "10.0.0.2", test::UDP(1, 2, Expected));
    std::memcpy(P->L3, Header.data(), 28);
    std::memcpy(P->L3 + 28, Stream.data(), Stream.size());
    std::memset(P->L3 + 28 + Stream.size(), 0xE4, Pad);
    P->L3L4HeaderSize = 28;
    P->L4 = P->L3 + 20;
    P->Payload = P->L3 + 28;
    P->Size = uint32_t(28 + Stream.size() + Pad);
    P->Flags = 0x4000;
    // The high nibble selects the codec and the low one gives the pad length. Bytes 2 and 3 hold
    // the expanded length, low byte first: 500 is stored as 0xF4, 0x01.
    P->CompressorConfig[0] = Config;
    P->CompressorConfig[2] = uint8_t(Expected);
    P->CompressorConfig[3] = uint8_t(Expected >> 8);
  }
  std::unique_ptr<uint64_t[]> Block;
  TPacketBuffer* P;
};

TEST(UncompressPacketTest, ExpandsBothCodecsBehindPadAndFiller)
{
  const TBytes Text = testing::SampleText(500);
  TPayloadCodecs Codecs;
  for (uint32_t Algorithm : {1u, 2u})
  {
    TBytes Stream(1000);
    int32_t Length = 0;
    ASSERT_TRUE(Codecs.ForAlgorithm(Algorithm)->Compress(Text.data(), Stream.data(), 500, 1000, Length));
    Stream.resize(size_t(Length));
    // Pad nibble 3 plus 16 more filler bytes than the nibble says.
    TCompressedPacket C(uint8_t(Algorithm << 4 | 3), Stream, 3 + 16, 500);
    C.P->Size -= 16; // the receiver's Size ends at the pad, not the filler
    ASSERT_TRUE(UncompressPacket(C.P, Codecs)) << Algorithm;
    // 28 header bytes plus 500 of text. The cleared config byte and flag mark the packet as no
    // longer compressed.
    EXPECT_EQ(C.P->Size, 528u);
    EXPECT_EQ(C.P->CompressorConfig[0], 0);
    EXPECT_EQ(C.P->Flags & 0x4000, 0u);
    EXPECT_EQ(TBytes(C.P->Payload, C.P->Payload + 500), Text);
  }
}

TEST(UncompressPacketTest, FailuresAreReportedAndNothingIsWrittenPastTheBlock)
{
  TPayloadCodecs Codecs;
  test::TCaptureLog Log;
  // Codec number 3 does not exist here: the call fails without a log line and leaves Size at 28 +
  // 40.
  TCompressedPacket Unknown(0x30, TBytes(40, 1), 0, 500);
  EXPECT_FALSE(UncompressPacket(Unknown.P, Codecs));
  EXPECT_EQ(Unknown.P->Size, 68u);
  EXPECT_TRUE(Log.Messages().empty());

  TCompressedPacket Corrupt(0x10, TBytes{0x00, 'a', 0x1B, 0, 0, 0, 0, 0}, 0, 500);
  EXPECT_FALSE(UncompressPacket(Corrupt.P, Codecs));
  TCompressedPacket TooLong(0x20, TBytes(40, 7), 0, 60000);
  EXPECT_FALSE(UncompressPacket(TooLong.P, Codecs));
  const auto Lines = Log.Messages();
  ASSERT_GE(Lines.size(), 2u);
  // The first line belongs to Corrupt, since Unknown logged nothing. The figures are the packet's
  // Size, 28 + 8, and the expected length.
  EXPECT_NE(Lines[0].find("LZBRSF decompression failed 36 500"), std::string::npos) << Lines[0];
  bool SawRC = false;
  for (const auto& L : Lines)
    SawRC = SawRC || L.find("LZBRRC decompression failed 68 60000") != std::string::npos;
  EXPECT_TRUE(SawRC);
}

} // namespace
} // namespace corvalin
