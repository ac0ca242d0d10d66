// Cuts one encoded packet into equal slices, each behind its own tunnel
// header, with one XOR parity slice or the P and Q slices of the parity
// coder, so that the peer rebuilds the packet after one (XOR) or two (P/Q)
// lost slices. Slice byte on the wire: count in the high nibble, index in
// the low one; data slices 0 .. n - 1, then XOR or P at n and Q at n + 1.
#pragma once

#include "bonding/rscoder.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/tunnelheader.h"

#include <cstdint>

namespace corvalin
{

// Data slices a receiver takes for one packet.
inline constexpr uint32_t MaxDataSlices = 14;
// Longest slice (the parity coder's block limit).
inline constexpr uint32_t MaxSliceLength = 16384;
// Fill of the last data slice beyond the packet's end.
inline constexpr uint8_t SliceFiller = 0xE4;

struct TSliceLayout
{
  uint32_t SliceCount; // data slices
  uint32_t SliceLength;
  uint32_t LastLength; // data bytes of the last slice, 1 .. SliceLength
};

// Slice length: b / n rounded up to a multiple of 4. The count is then
// lowered until the last slice keeps at least one byte, so a short packet in
// many slices never gets an empty or negative last slice. False for an
// empty packet or a slice beyond MaxSliceLength.
bool PlanSlices(uint32_t Bytes, uint32_t SliceCount, TSliceLayout& Layout);

class TPacketSlicers
{
public:
  // Writes SliceCount + ParityCount pieces of PieceLength bytes (header +
  // slice) to Output, piece i at i * PieceLength, from the packet's Size
  // bytes at L3. SliceCount (2 .. 14) may come back lower; ParityCount 0,
  // 1 (XOR) or 2 (P and Q). Header is the packet's tunnel header record; its
  // compression pad nibble is set for the filler. False, writing nothing,
  // when the arguments or OutputCapacity do not allow it.
  bool SlicePacket(const TPacketBuffer& Packet, TTunnelHeader& Header, uint32_t& SliceCount,
                   uint32_t ParityCount, uint8_t* Output, uint32_t OutputCapacity, uint32_t& PieceLength);

private:
  TRSCoder FCoder;
};

// The XOR of Count blocks of Length bytes (a multiple of 4) into Out.
void XorBlocks(uint8_t* Out, const uint8_t* const* Blocks, uint32_t Count, uint32_t Length);

} // namespace corvalin
