/*
 * Collects stream bytes in a fixed-size vector: Fill appends at FEnd, and the caller reads from
 * Data and drops what it has parsed with Consume.
 */
#include "dynamicrouting/zebrareceivebuffer.h"

#include "foundation/easypolls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

TZebraReceiveBuffer::TZebraReceiveBuffer(size_t Capacity) : FBytes(Capacity) {}

void TZebraReceiveBuffer::Consume(size_t Bytes)
{
  FStart += std::min(Bytes, Count());
  if (FStart == FEnd)
    FStart = FEnd = 0;
}

TZebraReceiveBuffer::TFill TZebraReceiveBuffer::Fill(int Descriptor, int32_t WaitMs)
{
  // Unread bytes move to the front only when the tail is used up, which makes room to complete a
  // partial message.
  if (FStart > 0 && FEnd == FBytes.size())
  {
    std::memmove(FBytes.data(), FBytes.data() + FStart, Count());
    FEnd -= FStart;
    FStart = 0;
  }
  // Still full: a receive of length zero could return 0 and pass for a closed stream.
  if (FEnd == FBytes.size())
    return rfNothing;
  for (bool Waited = false;;)
  {
    const ssize_t Got = ::recv(Descriptor, FBytes.data() + FEnd, FBytes.size() - FEnd, MSG_DONTWAIT);
    if (Got > 0)
    {
      FEnd += size_t(Got);
      return rfData;
    }
    if (Got == 0)
      return rfClosed;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return rfError;
    // A failed wait (an error or hang-up) reads once more: the receive
    // tells which.
    if (Waited || WaitMs <= 0 || WaitForFd(Descriptor, WaitMs, false) == WaitTimeout)
      return rfNothing;
    Waited = true;
  }
}

} // namespace corvalin
