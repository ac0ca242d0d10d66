// The header in front of every packet inside a channel. Wire form: 16-bit
// payload length, 16-bit flags word, then the optional fields the flags name
// in a fixed order, padded to a multiple of 4; every field little-endian.
//
//   0x1000 FlowID 4 | 0x2000 Sequence 4 | 0x4000 compression 4 | 0x8000 reserved 4
//   0x100 reserved 2 | 0x200 Segment 2 | 0x400 reserved 2 | 0x800 MessageType 2
//   0x40 slice byte 1 (low nibble index, high nibble count) | 0x80 pad byte 1
//
// Flag bits without a field: 0x1 control command, 0x2 bulk bonding, 0x4
// headers compressed, 0x8 retransmittable, 0x10 reserved.
#pragma once

#include <cstdint>

namespace corvalin
{

inline constexpr uint16_t thControlCommand = 0x1;
inline constexpr uint16_t thBulkBonding = 0x2;
inline constexpr uint16_t thHeaderCompressed = 0x4;
inline constexpr uint16_t thRetransmittable = 0x8;
inline constexpr uint16_t thReservedFlag = 0x10;
inline constexpr uint16_t thSliceInfo = 0x40;
inline constexpr uint16_t thPadByte = 0x80;
inline constexpr uint16_t thReservedA = 0x100;
inline constexpr uint16_t thSegment = 0x200;
inline constexpr uint16_t thReservedB = 0x400;
inline constexpr uint16_t thMessageType = 0x800;
inline constexpr uint16_t thFlowID = 0x1000;
inline constexpr uint16_t thSequence = 0x2000;
inline constexpr uint16_t thCompression = 0x4000;
inline constexpr uint16_t thReservedC = 0x8000;

inline constexpr uint32_t TunnelHeaderNoSlice = 999;
inline constexpr uint32_t TunnelHeaderMaxLength = 32;

struct TTunnelHeader
{
  uint32_t PayloadLength = 0;
  bool IsControlCommand = false;
  bool IsBulkBonding = false;
  bool ReservedFlag = false;
  bool Retransmittable = false;
  bool HeaderCompressed = false;
  bool HasSliceInfo = false;
  bool HasPadByte = false;
  bool HasReservedA = false;
  bool HasSegment = false;
  bool HasReservedB = false;
  bool HasMessageType = false;
  bool HasFlowID = false;
  bool HasSequence = false;
  bool HasCompression = false;
  bool HasReservedC = false;
  uint32_t SliceIndex = TunnelHeaderNoSlice;
  uint32_t SliceCount = TunnelHeaderNoSlice;
  uint32_t Segment = 0;
  uint8_t MessageType[2] = {0, 0}; // protocol id, subtype
  uint8_t CompressorByte = 0;
  uint8_t CompressorReserved = 0;
  uint16_t UncompressedLength = 0;
  uint32_t FlowID = 0;
  uint32_t Sequence = 0;
};

// Decodes the header at Source and returns its length (a multiple of 4, at
// most 32). Callers first make sure GetTunnelHeaderLength(Source) bytes are
// there; MessageType is left as it was when absent.
uint32_t ReadTunnelHeader(const uint8_t* Source, TTunnelHeader& Header);
// From the flags word alone (bytes 2-3); equals ReadTunnelHeader's result.
uint32_t GetTunnelHeaderLength(const uint8_t* Source);
uint32_t GetTunnelHeaderLengthOfFlags(uint16_t Flags);
// Writes the header and returns its length; padding bytes are not written.
// Never emits 0x80 or 0x8000.
uint32_t WriteTunnelHeader(const TTunnelHeader& Header, uint8_t* Destination);
// The flags word WriteTunnelHeader would write.
uint16_t GetTunnelHeaderFlags(const TTunnelHeader& Header);

} // namespace corvalin
