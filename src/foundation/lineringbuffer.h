// A magic ring buffer that hands out text lines ending in LF, for protocols
// whose status, header and chunk-size lines arrive mixed with body bytes.
#pragma once

#include "foundation/magicringbuffer.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TLineRingBuffer : public TMagicRingBuffer
{
public:
  TLineRingBuffer(uint32_t Size, uint32_t Window, uint32_t StartPosition);

  // True and the next line, delimiter included, when a whole line lies
  // within the read window; otherwise false, Line empty, nothing consumed.
  bool GetLine(std::string& Line);
  // A line that cannot fit the window is never found, and a ring blocked by
  // it takes no more writes: true when the read window is full and holds no
  // delimiter, so the owner can give up on the peer instead of waiting.
  bool LineTooLong() const;

  uint8_t Delimiter() const { return FDelimiter; }

private:
  const uint8_t FDelimiter = 10;
};

} // namespace corvalin
