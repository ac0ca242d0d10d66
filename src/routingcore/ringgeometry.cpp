/*
 * Derives the ring's total size from the MTU, then splits it into power-of-two frames and blocks.
 */
#include "routingcore/ringgeometry.h"

#include <unistd.h>

#include <bit>

namespace corvalin
{

uint32_t PacketRingSize(uint32_t MTU)
{
  // Computed in 64 bits so that a large MTU cannot overflow. MTU 1500 gives 6144000, rounded up to
  // 8388608.
  const uint64_t bytes = std::bit_ceil(uint64_t(MTU) * 4096);
  return bytes < 1048576 ? 1048576 : bytes > (1u << 30) ? (1u << 30) : uint32_t(bytes);
}

bool ComputeRingGeometry(uint32_t FrameDataSize, uint32_t RingBytes, TRingGeometry& Geometry,
                         uint32_t PageSize)
{
  Geometry = TRingGeometry();
  if (PageSize == 0 || FrameDataSize > (1u << 30) || RingBytes < 16)
    return false;
  // For 1500 bytes in an 8 MiB ring: 1552 rounds up to 2048, blocks are 524288 bytes, so 256
  // frames in each of 16 blocks.
  const uint32_t frameSize = std::bit_ceil(FrameDataSize + RingFrameHeaderBytes);
  uint32_t blockSize = std::bit_ceil(RingBytes / 16);
  if (blockSize % PageSize != 0)
    return false;
  while (blockSize > RingMaxBlockBytes)
    blockSize /= 2;
  uint32_t framesPerBlock = blockSize / frameSize;
  uint32_t blockCount = RingBytes / blockSize;
  // Each halving doubles the block count, so the number of frames stays the same.
  while (framesPerBlock > RingTargetFramesPerBlock && framesPerBlock % 2 == 0)
  {
    framesPerBlock /= 2;
    blockCount *= 2;
    blockSize = framesPerBlock * frameSize;
  }
  Geometry.FrameSize = frameSize;
  Geometry.FramesPerBlock = framesPerBlock;
  Geometry.BlockSize = blockSize;
  Geometry.BlockCount = blockCount;
  Geometry.FrameCount = framesPerBlock * blockCount;
  return blockCount >= RingMinBlocks && framesPerBlock >= RingMinFramesPerBlock;
}

bool ComputeRingGeometry(uint32_t FrameDataSize, uint32_t RingBytes, TRingGeometry& Geometry)
{
  return ComputeRingGeometry(FrameDataSize, RingBytes, Geometry, uint32_t(sysconf(_SC_PAGESIZE)));
}

} // namespace corvalin
