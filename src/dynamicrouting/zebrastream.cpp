/*
 * Builds and parses one message in a vector, with FPosition as the cursor shared by reads and
 * writes and FSize as the end of the valid bytes. Writers get their space from Reserve, which
 * advances the cursor; readers go through Take, which first checks what remains. A message to send
 * is made by WriteHeader on an empty stream, then the fields, then FinishMessage, which overwrites
 * the provisional length. FOverrun stays set until Clear or Assign, so a parser can read several
 * fields and check once.
 */
#include "dynamicrouting/zebrastream.h"

#include "dynamicrouting/zebraprotocol.h"

#include <cstring>

namespace corvalin
{

TZebraStream::TZebraStream(size_t Capacity)
{
  // Room for a header at least, so the buffer is not empty and doubling it in Reserve gains space.
  FBuffer.resize(Capacity < ZebraHeaderSize ? ZebraHeaderSize : Capacity);
}

void TZebraStream::Clear()
{
  FSize = 0;
  FPosition = 0;
  FOverrun = false;
}

void TZebraStream::Assign(const void* Buffer, size_t Length)
{
  Clear();
  if (Length > 0)
    std::memcpy(Reserve(Length), Buffer, Length);
  FPosition = 0;
}

bool TZebraStream::SetPosition(size_t Position)
{
  if (Position > FSize)
    return false;
  FPosition = Position;
  return true;
}

// The returned pointer holds only until the next call, which may move the buffer.
uint8_t* TZebraStream::Reserve(size_t Count)
{
  const size_t End = FPosition + Count;
  // A full 256-byte buffer grows to 512 for 10 more bytes, but to 656 for 400 more, because
  // doubling would not be enough.
  if (End > FBuffer.size())
    FBuffer.resize(End > 2 * FBuffer.size() ? End : 2 * FBuffer.size());
  uint8_t* At = FBuffer.data() + FPosition;
  FPosition = End;
  // Writing over earlier bytes after SetPosition keeps the size; only passing the old end extends
  // it.
  if (End > FSize)
    FSize = End;
  return At;
}

void TZebraStream::WriteHeader(uint16_t Command)
{
  WriteWord(ZebraHeaderSize);
  WriteByte(ZebraHeaderMarker);
  WriteByte(ZebraVersion);
  WriteWord(0);
  WriteWord(Command);
}

void TZebraStream::WriteByte(uint8_t Value)
{
  *Reserve(1) = Value;
}

void TZebraStream::WriteWord(uint16_t Value)
{
  uint8_t* At = Reserve(2);
  At[0] = uint8_t(Value >> 8);
  At[1] = uint8_t(Value);
}

void TZebraStream::WriteLong(uint32_t Value)
{
  uint8_t* At = Reserve(4);
  for (int i = 0; i < 4; ++i)
    At[i] = uint8_t(Value >> (24 - 8 * i));
}

void TZebraStream::WriteQuad(uint64_t Value)
{
  WriteLong(uint32_t(Value >> 32));
  WriteLong(uint32_t(Value));
}

bool TZebraStream::WriteValueBytes(uint32_t Value, int32_t Count)
{
  if (Count < 0 || Count > 4)
    return false;
  if (Count > 0)
    std::memcpy(Reserve(size_t(Count)), &Value, size_t(Count));
  return true;
}

bool TZebraStream::WriteBytes(const void* Buffer, int32_t Count)
{
  if (Count < 0)
    return false;
  if (Count > 0)
    std::memcpy(Reserve(size_t(Count)), Buffer, size_t(Count));
  return true;
}

bool TZebraStream::FinishMessage()
{
  if (FSize < ZebraHeaderSize || FSize > 0xFFFF)
    return false;
  // Patched in place without moving the position: a size of 300 is 0x012C, stored as 1 and 44.
  FBuffer[0] = uint8_t(FSize >> 8);
  FBuffer[1] = uint8_t(FSize);
  return true;
}

bool TZebraStream::Take(void* Destination, size_t Count)
{
  if (Count > Remaining())
  {
    // All or nothing: with 3 bytes left, a request for 4 copies none of them.
    std::memset(Destination, 0, Count);
    FPosition = FSize;
    FOverrun = true;
    return false;
  }
  std::memcpy(Destination, FBuffer.data() + FPosition, Count);
  FPosition += Count;
  return true;
}

uint8_t TZebraStream::ReadByte()
{
  uint8_t Value;
  Take(&Value, 1);
  return Value;
}

uint16_t TZebraStream::ReadWord()
{
  uint8_t Bytes[2];
  Take(Bytes, 2);
  return uint16_t(Bytes[0] << 8 | Bytes[1]);
}

uint32_t TZebraStream::ReadLong()
{
  uint8_t Bytes[4];
  Take(Bytes, 4);
  return uint32_t(Bytes[0]) << 24 | uint32_t(Bytes[1]) << 16 | uint32_t(Bytes[2]) << 8 | Bytes[3];
}

bool TZebraStream::ReadAddressBytes(uint8_t* Destination, int32_t Width, int32_t Count)
{
  // A short prefix leaves its tail zero: a /20 arrives as 3 bytes and the fourth stays 0.
  std::memset(Destination, 0, size_t(Width));
  if (Count < 0 || Count > Width)
  {
    FOverrun = true;
    return false;
  }
  return Take(Destination, size_t(Count));
}

bool TZebraStream::ReadIPv4Bytes(uint8_t* Destination, int32_t Count)
{
  return ReadAddressBytes(Destination, 4, Count);
}

bool TZebraStream::ReadIPv6Bytes(uint8_t* Destination, int32_t Count)
{
  return ReadAddressBytes(Destination, 16, Count);
}

bool TZebraStream::SkipHeader()
{
  if (FPosition != 0 || FSize <= ZebraHeaderSize)
    return false;
  FPosition = ZebraHeaderSize;
  return true;
}

bool TZebraStream::SkipBytes(int32_t Count)
{
  // With 4 bytes remaining, 3 can be skipped but not 4; a refusal leaves the overrun mark alone.
  if (Count < 0 || size_t(Count) >= Remaining())
    return false;
  FPosition += size_t(Count);
  return true;
}

} // namespace corvalin
