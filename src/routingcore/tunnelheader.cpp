/*
 * Converts the header in front of each channel packet between its packed little-endian bytes and a
 * TTunnelHeader. Reading takes the two fixed words first, turns the flags word into booleans
 * through one shared table, then walks the optional fields those booleans name. Writing walks the
 * same order, then fills in the fixed words, taking the flags from the same table. The two walks
 * must stay in step, because the wire carries no field offsets. No function here checks a buffer
 * size, so the caller must provide enough room.
 */
#include "routingcore/tunnelheader.h"

#include "tunnels/tunnelpacketlength.h"

#include <cstring>
#include <initializer_list>

namespace corvalin
{

namespace
{

// Built byte by byte, so the source needs no alignment and the host's byte order does not matter.
uint16_t Read16(const uint8_t* P)
{
  return uint16_t(P[0] | (P[1] << 8));
}

uint32_t Read32(const uint8_t* P)
{
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Keeps only the low 16 bits of V, which lets Write32 pass its whole value for the lower half.
void Write16(uint8_t* P, uint32_t V)
{
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}

void Write32(uint8_t* P, uint32_t V)
{
  Write16(P, V);
  Write16(P + 2, V >> 16);
}

// Adding 3 before clearing the low two bits leaves multiples of 4 alone: 13 becomes 16, 16 stays
// 16.
uint32_t RoundUp4(uint32_t N)
{
  return (N + 3) & ~3u;
}

} // namespace

uint32_t GetTunnelHeaderLengthOfFlags(uint16_t Flags)
{
  // One rule for the header length serves the channel sockets and the codec.
  return static_cast<uint32_t>(TunnelHeaderLengthOfFlags(Flags));
}

uint32_t GetTunnelHeaderLength(const uint8_t* Source)
{
  return GetTunnelHeaderLengthOfFlags(Read16(Source + 2));
}

// Each presence or flag boolean and its bit in the flags word.
struct TFlagBit
{
  bool TTunnelHeader::*Field;
  uint16_t Bit;
};
// Retransmittable is not listed because it does not map to a single bit: reading also derives it
// from the compressed bit.
constexpr TFlagBit FlagBits[] = {
    {&TTunnelHeader::IsControlCommand, thControlCommand},
    {&TTunnelHeader::IsBulkBonding, thBulkBonding},
    {&TTunnelHeader::ReservedFlag, thReservedFlag},
    {&TTunnelHeader::HeaderCompressed, thHeaderCompressed},
    {&TTunnelHeader::HasSliceInfo, thSliceInfo},
    {&TTunnelHeader::HasPadByte, thPadByte},
    {&TTunnelHeader::HasReservedA, thReservedA},
    {&TTunnelHeader::HasSegment, thSegment},
    {&TTunnelHeader::HasReservedB, thReservedB},
    {&TTunnelHeader::HasMessageType, thMessageType},
    {&TTunnelHeader::HasFlowID, thFlowID},
    {&TTunnelHeader::HasSequence, thSequence},
    {&TTunnelHeader::HasCompression, thCompression},
    {&TTunnelHeader::HasReservedC, thReservedC},
};

uint32_t ReadTunnelHeader(const uint8_t* Source, TTunnelHeader& Header)
{
  const uint16_t f = Read16(Source + 2);
  Header.PayloadLength = Read16(Source);
#pragma GCC unroll 16
  for (const auto& b : FlagBits)
    Header.*b.Field = (f & b.Bit) != 0;
  // A compressed header implies a retransmittable flow.
  Header.Retransmittable = (f & (thRetransmittable | thHeaderCompressed)) != 0;

  // Optional fields start after the two fixed words. With flags 0x3040, FlowID is at 4, Sequence
  // at 8 and the slice byte at 12, so the walk ends at 13 and the length is 16.
  uint32_t at = 4;
  Header.FlowID = Header.HasFlowID ? Read32(Source + at) : 0;
  at += Header.HasFlowID ? 4 : 0;
  Header.Sequence = Header.HasSequence ? Read32(Source + at) : 0;
  at += Header.HasSequence ? 4 : 0;
  if (Header.HasCompression)
  {
    Header.CompressorByte = Source[at];
    Header.CompressorReserved = Source[at + 1];
    Header.UncompressedLength = Read16(Source + at + 2);
    at += 4;
  }
  else
  {
    Header.CompressorByte = 0;
    Header.CompressorReserved = 0;
    Header.UncompressedLength = 0;
  }
  // The contents of reserved slots are dropped, but their sizes must still be counted or every
  // later field would be read from the wrong place.
  at += Header.HasReservedC ? 4 : 0;
  at += Header.HasReservedA ? 2 : 0;
  Header.Segment = Header.HasSegment ? Read16(Source + at) : 0;
  at += Header.HasSegment ? 2 : 0;
  at += Header.HasReservedB ? 2 : 0;
  if (Header.HasMessageType)
  {
    Header.MessageType[0] = Source[at];
    Header.MessageType[1] = Source[at + 1];
    at += 2;
  }
  if (Header.HasSliceInfo)
  {
    // A byte of 0x31 gives index 1 and count 3.
    Header.SliceIndex = Source[at] & 0x0F;
    Header.SliceCount = Source[at] >> 4;
    at += 1;
  }
  else
  {
    // A nibble holds at most 15, so 999 cannot be mistaken for a received value.
    Header.SliceIndex = TunnelHeaderNoSlice;
    Header.SliceCount = TunnelHeaderNoSlice;
  }
  at += Header.HasPadByte ? 1 : 0;
  return RoundUp4(at);
}

uint16_t GetTunnelHeaderFlags(const TTunnelHeader& Header)
{
  // A header read with only 0x4 set is written back with 0xC, since reading made it
  // retransmittable.
  uint16_t f = Header.Retransmittable ? thRetransmittable : 0;
#pragma GCC unroll 16
  for (const auto& b : FlagBits)
    f |= Header.*b.Field ? b.Bit : 0;
  // The encoder never emits the pad byte or the 32-bit reserved slot.
  return uint16_t(f & ~(thPadByte | thReservedC));
}

uint32_t WriteTunnelHeader(const TTunnelHeader& Header, uint8_t* Destination)
{
  uint32_t at = 4;
  if (Header.HasFlowID)
  {
    Write32(Destination + at, Header.FlowID);
    at += 4;
  }
  if (Header.HasSequence)
  {
    Write32(Destination + at, Header.Sequence);
    at += 4;
  }
  if (Header.HasCompression)
  {
    Destination[at] = Header.CompressorByte;
    Destination[at + 1] = Header.CompressorReserved;
    Write16(Destination + at + 2, Header.UncompressedLength);
    at += 4;
  }
  at += Header.HasReservedA ? 2 : 0;
  if (Header.HasSegment)
  {
    Write16(Destination + at, Header.Segment);
    at += 2;
  }
  at += Header.HasReservedB ? 2 : 0;
  if (Header.HasMessageType)
  {
    Destination[at] = Header.MessageType[0];
    Destination[at + 1] = Header.MessageType[1];
    at += 2;
  }
  if (Header.HasSliceInfo)
  {
    Destination[at] = uint8_t(((Header.SliceCount & 0x0F) << 4) | (Header.SliceIndex & 0x0F));
    at += 1;
  }
  // The flags leave out the pad byte and the 32-bit reserved slot, matching the walk above, which
  // gives them no space.
  Write16(Destination, Header.PayloadLength);
  Write16(Destination + 2, GetTunnelHeaderFlags(Header));
  return RoundUp4(at);
}

} // namespace corvalin
