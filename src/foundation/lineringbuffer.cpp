/*
 * Finds lines by searching the ring's read window as one contiguous block, and consumes bytes only
 * when a delimiter is found there.
 */
#include "foundation/lineringbuffer.h"

#include <cstring>

namespace corvalin
{

TLineRingBuffer::TLineRingBuffer(uint32_t Size, uint32_t Window, uint32_t StartPosition)
    : TMagicRingBuffer("TLineRingBuffer", Size, Window, StartPosition)
{
}

bool TLineRingBuffer::GetLine(std::string& Line)
{
  Line.clear();
  uint8_t* data;
  const uint32_t length = GetReadWindow(data);
  if (length == 0)
    return false;
  const void* found = std::memchr(data, FDelimiter, length);
  if (found == nullptr)
    return false;
  // The +1 counts the delimiter: in "OK" CR LF the LF is at offset 3, so 4 bytes are copied and
  // consumed.
  const uint32_t lineLength = uint32_t(static_cast<const uint8_t*>(found) - data) + 1;
  Line.assign(reinterpret_cast<const char*>(data), lineLength);
  AdvanceRead(lineLength);
  return true;
}

bool TLineRingBuffer::LineTooLong() const
{
  uint8_t* data;
  const uint32_t length = GetReadWindow(data);
  return length != 0 && length == Window() && std::memchr(data, FDelimiter, length) == nullptr;
}

} // namespace corvalin
