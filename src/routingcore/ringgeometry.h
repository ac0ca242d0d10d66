// The shape of a memory-mapped packet ring: frames of a power-of-two size in
// blocks of a page-multiple size, blocks no larger than 4 MiB and, where the
// division allows, no more than 256 frames per block, so that a receive block
// the kernel hands over is neither huge nor rare.
#pragma once

#include <cstdint>

namespace corvalin
{

// A TPACKET_V2 frame header with its link-layer address record.
inline constexpr uint32_t RingFrameHeaderBytes = 52;
inline constexpr uint32_t RingMaxBlockBytes = 4194304;
inline constexpr uint32_t RingTargetFramesPerBlock = 256;
inline constexpr uint32_t RingMinBlocks = 4;
inline constexpr uint32_t RingMinFramesPerBlock = 4;

struct TRingGeometry
{
  uint32_t FrameSize = 0;
  uint32_t FramesPerBlock = 0;
  uint32_t BlockSize = 0;
  uint32_t BlockCount = 0;
  uint32_t FrameCount = 0;
};

// The ring size for an MTU (or frame size): room for about 4096 frames,
// rounded up to a power of two, at least 1 MiB.
uint32_t PacketRingSize(uint32_t MTU);

// False when the ring cannot be built: a block size that is not a multiple
// of PageSize, or fewer than four blocks or four frames per block.
bool ComputeRingGeometry(uint32_t FrameDataSize, uint32_t RingBytes, TRingGeometry& Geometry,
                         uint32_t PageSize);
bool ComputeRingGeometry(uint32_t FrameDataSize, uint32_t RingBytes, TRingGeometry& Geometry);

} // namespace corvalin
