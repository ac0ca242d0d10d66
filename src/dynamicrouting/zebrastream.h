// One zebra message being built or parsed: a growable byte buffer with a
// position, the header of the zebra protocol and its big-endian fields.
// Writes go to the position and extend the message; reads never leave the
// message: a read that finds fewer bytes than it wants yields zero, moves
// the position to the end and sets the overrun mark, which the readers of
// daemon messages check before they take anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TZebraStream
{
public:
  explicit TZebraStream(size_t Capacity = 256);

  // An empty message at position 0; the buffer keeps its capacity.
  void Clear();
  // Replaces the contents by Length bytes, position 0.
  void Assign(const void* Buffer, size_t Length);

  size_t Size() const { return FSize; }
  size_t Position() const { return FPosition; }
  // False (and no move) past the end.
  bool SetPosition(size_t Position);
  size_t Remaining() const { return FSize - FPosition; }
  const uint8_t* Data() const { return FBuffer.data(); }
  bool Overrun() const { return FOverrun; }

  // A header with length 8, marker 255, version 3, VRF id 0 and Command;
  // FinishMessage puts the true length in.
  void WriteHeader(uint16_t Command);
  void WriteByte(uint8_t Value);
  void WriteWord(uint16_t Value);
  void WriteLong(uint32_t Value);
  void WriteQuad(uint64_t Value);
  // The first Count bytes of Value as it lies in memory: IPv4 addresses and
  // prefixes are held in network order, so a prefix of Count bytes goes out
  // as the address's leading bytes. False for Count outside 0..4.
  bool WriteValueBytes(uint32_t Value, int32_t Count);
  bool WriteBytes(const void* Buffer, int32_t Count);
  // The size into the length field; false when it does not fit 16 bits.
  bool FinishMessage();

  uint8_t ReadByte();
  uint16_t ReadWord();
  uint32_t ReadLong();
  // Zeroes the 4 (16) destination bytes, then reads Count bytes into their
  // beginning; true when all came. Count beyond the destination is refused.
  bool ReadIPv4Bytes(uint8_t* Destination, int32_t Count);
  bool ReadIPv6Bytes(uint8_t* Destination, int32_t Count);

  // At position 0 of a message longer than the header: moves past the
  // header and answers true; otherwise changes nothing.
  bool SkipHeader();
  // Moves Count forward only when at least one byte remains behind them.
  bool SkipBytes(int32_t Count);

private:
  uint8_t* Reserve(size_t Count);
  bool Take(void* Destination, size_t Count);
  bool ReadAddressBytes(uint8_t* Destination, int32_t Width, int32_t Count);

  std::vector<uint8_t> FBuffer;
  size_t FSize = 0;
  size_t FPosition = 0;
  bool FOverrun = false;
};

// The number of prefix bytes a route message carries for a prefix length.
inline int32_t PrefixByteCount(int32_t PrefixLength)
{
  return (PrefixLength + 7) / 8;
}

inline bool CheckFlag(uint32_t Value, uint32_t Flag)
{
  return (Value & Flag) > 0;
}

inline uint32_t SetFlag(uint32_t Value, uint32_t Flag)
{
  return Value | Flag;
}

} // namespace corvalin
