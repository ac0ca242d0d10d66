// One packet in one pooled block: this descriptor, then the data area. Every
// allocation asks for the data size plus PacketHeaderRoom bytes, so that the
// data area has PacketHeadroom bytes beyond the packet's own length for link
// headers in front of L3 and tunnel headers in front of L3 or Payload.
//
// Placement in the data area: a raw Ethernet frame at offset 14 (L3 at 28,
// or 32 when 802.1Q tagged); a tun frame at 28 with Ethernet at 14 and
// VLANEthernetHeader at 10; a packet rebuilt from tunnel slices with L3 at
// 80; tunnel messages and bulk-bonding packets at 0. The packet's first byte
// lies at most PacketHeadroom bytes in, so descriptor + PacketHeadroom + Size
// bytes from the block start always hold the whole packet.
#pragma once

#include "routingcore/flowkey.h"

#include <cstddef>
#include <cstdint>

namespace corvalin
{

// Flags bits (the low 16 are the tunnel header's flag word).
inline constexpr uint32_t pfControlCommand = 0x1;
// Bulk bonding: a packet its connections made or carry (tunnel header bit
// 0x2). Where the block goes when freed is the pools' own ReserveMark.
inline constexpr uint32_t pfSpareReserve = 0x2;
inline constexpr uint32_t pfHeadersCompressed = 0x4;
inline constexpr uint32_t pfRetransmittable = 0x8;
inline constexpr uint32_t pfSliceInfo = 0x40;
inline constexpr uint32_t pfTunnelMessage = 0x800;

struct TPacketBuffer
{
  TFlowKey Hash;          // with the two hint words and one spare word
  uint32_t KeyRecordTail; // last word of the 56-byte key record copied whole
  uint32_t BlockSize;     // class size of the whole block; decides where it returns
  uint32_t Seq;
  uint32_t Size; // valid bytes from the packet's start (L3, or the frame)
  uint32_t Flags;
  uint32_t L3L4HeaderSize;
  uint8_t CompressorConfig[4]; // compressor byte, reserved, 16-bit uncompressed length
  uint32_t RxHash;
  uint32_t PoolIndex;   // which pools the block returns to (set by them; 0: none)
  uint64_t ArrivalTime; // ms
  int32_t IPChecksumPending;
  int32_t L4ChecksumPending;
  uint8_t Proto;
  uint8_t MessageProtocol;
  uint8_t MessageSubtype;
  // The pools' alone (TPacketMemoryCacheManagers): non-zero when the block
  // goes back to a spare reserve once freed. Kept apart from Flags, which
  // users clear and copy; CopyPacket leaves the destination's.
  uint8_t ReserveMark;
  uint8_t Padding1[4];
  uint8_t* Ethernet;
  uint8_t* VLANEthernetHeader;
  uint8_t* L3;
  uint8_t* L4;
  uint8_t* Payload;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(TPacketBuffer); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(TPacketBuffer); }
  uint8_t* BlockEnd() { return reinterpret_cast<uint8_t*>(this) + BlockSize; }
  // Bytes from Position to the end of the block.
  uint32_t RoomFrom(const uint8_t* Position) const
  {
    const auto* End = reinterpret_cast<const uint8_t*>(this) + BlockSize;
    return Position >= reinterpret_cast<const uint8_t*>(this) && Position <= End ? uint32_t(End - Position)
                                                                                 : 0;
  }
};

inline constexpr uint32_t PacketKeyRecordBytes = 56;
inline constexpr uint32_t PacketHeadroom = 96;
inline constexpr uint32_t PacketHeaderRoom = sizeof(TPacketBuffer) + PacketHeadroom; // 248
inline constexpr uint32_t PacketMaxDataSize = 32768;

static_assert(offsetof(TPacketBuffer, BlockSize) == PacketKeyRecordBytes);
static_assert(sizeof(TPacketBuffer) == 152);
static_assert(PacketHeaderRoom == 248);

} // namespace corvalin
