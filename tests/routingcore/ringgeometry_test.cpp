/*
 * Checks how a ring's byte size is split into blocks and frames for 4096-byte pages, and which
 * ring size goes with a frame size.
 */
#include "routingcore/ringgeometry.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RingGeometry, Table)
{
  struct TCase
  {
    uint32_t FrameData;
    uint32_t Ring;
    bool Usable;
    uint32_t FrameSize, BlockSize, FramesPerBlock, BlockCount, FrameCount;
  };
  // In the 3 MiB row, 3 MiB / 16 is 192 KiB, rounded up to 256 KiB; that holds 128 frames of 2048
  // bytes, and 12 such blocks give 1536 frames.
  const TCase cases[] = {
      {1500, 8u << 20, true, 2048, 512u << 10, 256, 16, 4096},
      {1500, 1u << 20, true, 2048, 64u << 10, 32, 16, 512},
      {1500, 64u << 20, true, 2048, 512u << 10, 256, 128, 32768},
      {1500, 32u << 10, false, 0, 0, 0, 0, 0},               // 2 KiB blocks are no page multiple
      {32768, 1u << 20, false, 65536, 64u << 10, 1, 16, 16}, // one frame per block
      {9000, 8u << 20, true, 16384, 512u << 10, 32, 16, 512},
      {1500, 3u << 20, true, 2048, 256u << 10, 128, 12, 1536}, // ring / 16 rounded up to a power of two
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.FrameData << " " << c.Ring);
    TRingGeometry g;
    ASSERT_EQ(ComputeRingGeometry(c.FrameData, c.Ring, g, 4096), c.Usable);
    // Only a FrameSize of 0 skips the comparison: the 32768 row is refused too, yet its fields
    // must be filled in.
    if (c.FrameSize == 0)
      continue;
    EXPECT_EQ(g.FrameSize, c.FrameSize);
    EXPECT_EQ(g.BlockSize, c.BlockSize);
    EXPECT_EQ(g.FramesPerBlock, c.FramesPerBlock);
    EXPECT_EQ(g.BlockCount, c.BlockCount);
    EXPECT_EQ(g.FrameCount, c.FrameCount);
  }
}

TEST(RingGeometry, PacketRingSize)
{
  EXPECT_EQ(PacketRingSize(1500), 8388608u);
  EXPECT_EQ(PacketRingSize(100), 1048576u);
  EXPECT_EQ(PacketRingSize(9000), 67108864u);
}

} // namespace
} // namespace corvalin
