// A byte ring whose memory is mapped twice, back to back: the bytes held and
// the free space always form one contiguous window, so sockets receive
// straight into the ring and readers scan and copy one block without ever
// splitting at the end of the buffer. One owner thread; nothing locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace corvalin
{

class TMagicRingBuffer
{
public:
  // Size is rounded up to a power of two, and to at least one memory page
  // (the second mapping must start on a page boundary). Window is capped at
  // Size. Both indexes start at StartPosition (masked). Raises
  // std::runtime_error with "Failed to create shared memory segment: ...",
  // "Failed to set shared memory segment size: ..." or "Failed to map shared
  // memory segment: ..."; std::length_error above 2 GiB.
  TMagicRingBuffer(uint32_t Size, uint32_t Window, uint32_t StartPosition);
  virtual ~TMagicRingBuffer();
  TMagicRingBuffer(const TMagicRingBuffer&) = delete;
  TMagicRingBuffer& operator=(const TMagicRingBuffer&) = delete;

  void Clear() { FReadIndex = FWriteIndex = FStartPosition; }
  // Bytes held; the ring never holds Size bytes (equal indexes mean empty).
  uint32_t Count() const { return (FWriteIndex - FReadIndex) & FMask; }

  // Null and 0 when empty; otherwise the read position and min(window, held).
  uint32_t GetReadWindow(uint8_t*& Pointer) const;
  // A whole window or nothing: the write position and the window while the
  // free space is larger than the window, otherwise null and 0.
  uint32_t GetWriteWindow(uint8_t*& Pointer) const;
  void AdvanceRead(uint32_t N) { FReadIndex = (FReadIndex + N) & FMask; }
  void AdvanceWrite(uint32_t N) { FWriteIndex = (FWriteIndex + N) & FMask; }

  uint32_t Size() const { return FSize; }
  uint32_t Mask() const { return FMask; }
  uint32_t Window() const { return FWindow; }
  uint32_t ReadIndex() const { return FReadIndex; }
  uint32_t WriteIndex() const { return FWriteIndex; }
  uint32_t StartPosition() const { return FStartPosition; }

protected:
  // The class name goes into the temporary name of the shared memory object.
  TMagicRingBuffer(std::string_view ClassName, uint32_t Size, uint32_t Window, uint32_t StartPosition);

  uint8_t* FMemory = nullptr; // 2 x FSize bytes; the second half shows the first

private:
  uint32_t FReadIndex;
  uint32_t FWriteIndex;
  uint32_t FSize;
  uint32_t FMask;
  uint32_t FWindow;
  uint32_t FStartPosition;
};

// How the ring opens its shared memory object; tests replace it to reach the
// file fallback and the error paths. Returns the previous function.
using TShmOpenFunction = int (*)(const char* Name, int Flags, mode_t Mode);
TShmOpenFunction SetMagicRingBufferShmOpen(TShmOpenFunction Function);

} // namespace corvalin
