#include "foundation/utf8.h"

namespace corvalin
{

int UTF8SequenceLength(uint8_t LeadByte)
{
  if (LeadByte < 0x80)
    return 1;
  if ((LeadByte & 0xE0) == 0xC0)
    return 2;
  if ((LeadByte & 0xF0) == 0xE0)
    return 3;
  if ((LeadByte & 0xF8) == 0xF0)
    return 4;
  return -1;
}

bool IsUTF8ContinuationByte(uint8_t Byte)
{
  return (Byte & 0xC0) == 0x80;
}

bool IsValidUTF8(const void* Buffer, size_t Length)
{
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  size_t I = 0;
  while (I < Length)
  {
    const int Sequence = UTF8SequenceLength(Bytes[I]);
    if (Sequence < 0 || static_cast<size_t>(Sequence) > Length - I)
      return false;
    for (int K = 1; K < Sequence; ++K)
      if (!IsUTF8ContinuationByte(Bytes[I + static_cast<size_t>(K)]))
        return false;
    I += static_cast<size_t>(Sequence);
  }
  return true;
}

bool IsValidUTF8(const std::string& Text)
{
  return IsValidUTF8(Text.data(), Text.size());
}

} // namespace corvalin
