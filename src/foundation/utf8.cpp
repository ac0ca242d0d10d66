/*
 * Walks a buffer from lead byte to lead byte, taking each sequence's length from its first byte.
 * The two validators differ in strictness: one checks structure alone, the other also limits the
 * values that lead and second bytes may have. An empty buffer passes both.
 */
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
    // Compared with what is left, so the continuation bytes read below lie inside the buffer; a
    // sequence cut off at the end fails.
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

bool IsWellFormedUTF8(const void* Buffer, size_t Length)
{
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  size_t I = 0;
  while (I < Length)
  {
    const uint8_t Lead = Bytes[I];
    const int Sequence = UTF8SequenceLength(Lead);
    // C0, C1 and F5..FF never start a sequence.
    if (Sequence < 0 || Lead == 0xC0 || Lead == 0xC1 || Lead > 0xF4 ||
        static_cast<size_t>(Sequence) > Length - I)
      return false;
    if (Sequence > 1)
    {
      // The second byte's range rules out overlong forms, surrogates and
      // code points above U+10FFFF.
      const uint8_t Second = Bytes[I + 1];
      // The usual continuation range, narrowed for four lead bytes: E0 80 would begin an overlong
      // form, ED A0 a surrogate, and F4 90 would be U+110000.
      uint8_t Low = 0x80, High = 0xBF;
      if (Lead == 0xE0)
        Low = 0xA0;
      else if (Lead == 0xED)
        High = 0x9F;
      else if (Lead == 0xF0)
        Low = 0x90;
      else if (Lead == 0xF4)
        High = 0x8F;
      if (Second < Low || Second > High)
        return false;
      for (int K = 2; K < Sequence; ++K)
        if (!IsUTF8ContinuationByte(Bytes[I + static_cast<size_t>(K)]))
          return false;
    }
    I += static_cast<size_t>(Sequence);
  }
  return true;
}

std::string UTF8Prefix(const std::string& Text, size_t MaxBytes)
{
  if (Text.size() <= MaxBytes)
    return Text;
  size_t End = MaxBytes;
  // Looks at the first byte left out; while it continues a sequence, the cut moves back. For the
  // bytes 61 E2 82 AC and a limit of 3, End goes 3, 2, 1 and only "a" remains.
  while (End > 0 && IsUTF8ContinuationByte(static_cast<uint8_t>(Text[End])))
    --End;
  return Text.substr(0, End);
}

} // namespace corvalin
