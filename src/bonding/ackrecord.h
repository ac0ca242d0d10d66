// The acknowledgement records a receiver sends for a reliable flow and the
// message that carries them, all integers little-endian:
//
//   message: 16-bit length - 4 | 16-bit flags 1 (control command) |
//            32-bit command 60 | 32-bit record count | records
//   record:  32-bit flow id | 32-bit base (everything below it delivered) |
//            32-bit entry count | 16-bit map length (multiple of 4) |
//            2 bytes unused | map entries, padded to the map length
//   entry:   skip, run (base-128, at most 5 bytes each), slice mask (0 for
//            all 16 slices, else base-128 in at most 3 bytes)
//
// The reader trusts nothing of it: a record is used only when its head and
// map lie within the message, and an entry only when it ends in the map.
#pragma once

#include <cstdint>

namespace corvalin
{

inline constexpr uint32_t AckCommand = 60;
inline constexpr uint32_t AckMessageHeadBytes = 12;
inline constexpr uint32_t AckRecordHeadBytes = 16;
// Sequence numbers beyond the base an acknowledgement may name; a record
// that reaches further is cut there (a receiver never maps more).
inline constexpr uint32_t AckSequenceWindow = 65536;

inline void PutLE16(uint8_t* P, uint16_t V)
{
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
inline void PutLE32(uint8_t* P, uint32_t V)
{
  for (int32_t I = 0; I < 4; ++I)
    P[I] = uint8_t(V >> (8 * I));
}
inline uint16_t GetLE16(const uint8_t* P)
{
  return uint16_t(P[0] | (P[1] << 8));
}
inline uint32_t GetLE32(const uint8_t* P)
{
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// Bytes written (1 .. 5).
uint32_t PutBase128(uint8_t* P, uint32_t V);
// Reads one number of at most MaxBytes bytes, never at or past End; false
// when it does not end within them. Bits above 32 are dropped.
bool GetBase128(const uint8_t*& P, const uint8_t* End, uint32_t MaxBytes, uint32_t& V);

struct TAckRecordView
{
  uint32_t FlowID = 0;
  uint32_t Base = 0;
  uint32_t EntryCount = 0;
  const uint8_t* Map = nullptr;
  uint32_t MapLength = 0;
};

// The record at Record when its head and map fit into Available bytes.
bool ReadAckRecord(const uint8_t* Record, uint32_t Available, TAckRecordView& View);

// Calls Acknowledge(sequence, slice) for every slice the record names, in
// order; stops at the first entry that does not fit the map or reaches past
// the window. False when it stopped early.
template <typename TAcknowledge>
bool ForEachAcknowledgedSlice(const TAckRecordView& View, TAcknowledge&& Acknowledge)
{
  const uint8_t* P = View.Map;
  const uint8_t* End = View.Map + View.MapLength;
  uint32_t Offset = 0; // from the base
  for (uint32_t E = 0; E < View.EntryCount; ++E)
  {
    uint32_t Skip, Run, Mask;
    if (!GetBase128(P, End, 5, Skip) || !GetBase128(P, End, 5, Run) || !GetBase128(P, End, 3, Mask))
      return false;
    if (Skip > AckSequenceWindow - Offset || Run > AckSequenceWindow - Offset - Skip)
      return false;
    Offset += Skip;
    const uint32_t Bits = Mask == 0 ? 0xFFFFu : (Mask & 0xFFFFu);
    for (uint32_t R = 0; R < Run; ++R, ++Offset)
      for (uint32_t Slice = 0; Slice < 16; ++Slice)
        if (Bits & (1u << Slice))
          Acknowledge(View.Base + Offset, Slice);
  }
  return true;
}

} // namespace corvalin
