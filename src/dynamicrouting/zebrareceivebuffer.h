// The bytes of one zebra connection received ahead of the messages they
// hold: one receive call takes whatever has arrived (up to the buffer's
// capacity), so a burst of small messages costs a system call per buffer
// rather than several per message. Bounded by its capacity, 64 KiB by
// default, which always holds the largest message a daemon may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TZebraReceiveBuffer
{
public:
  enum TFill
  {
    rfData,    // bytes came
    rfNothing, // none within the wait
    rfClosed,  // the other side ended the stream
    rfError,   // the socket failed
  };

  explicit TZebraReceiveBuffer(size_t Capacity = 65536);

  // Receives what has arrived; waits up to WaitMs (0: not at all) when
  // nothing has.
  TFill Fill(int Descriptor, int32_t WaitMs);

  size_t Count() const { return FEnd - FStart; }
  const uint8_t* Data() const { return FBytes.data() + FStart; }
  // Drops the first Bytes (at most Count).
  void Consume(size_t Bytes);

private:
  std::vector<uint8_t> FBytes;
  size_t FStart = 0;
  size_t FEnd = 0;
};

} // namespace corvalin
