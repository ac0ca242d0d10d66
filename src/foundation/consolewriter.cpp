/*
 * Collects log lines in one fixed buffer, which Append empties only when a new line lacks room
 * behind the pending bytes, so the last lines wait for a Flush.
 */
#include "foundation/consolewriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

TConsoleWriter::TConsoleWriter(int Descriptor, TWriteRoutine Write) : FDescriptor(Descriptor), FWrite(Write)
{
}

void TConsoleWriter::Append(std::string_view Line)
{
  // One byte stays free for the line feed, so Needed never exceeds ByteBudget and fits an emptied
  // buffer.
  Line = Line.substr(0, ByteBudget - 1);
  const size_t Needed = Line.size() + 1;
  if (ByteBudget - FEnd < Needed)
  {
    // Whole lines fill a call: what is pending goes before this one is added.
    if (!Flush() && ByteBudget - PendingBytes() < Needed)
    {
      ++FLost;
      return;
    }
    // Reached with FStart above 0 when a flush wrote part and was then refused: the unwritten rest
    // moves forward to join the free space into one piece.
    if (FStart > 0)
    {
      std::memmove(FBuffer, FBuffer + FStart, PendingBytes());
      FEnd -= FStart;
      FStart = 0;
    }
  }
  std::memcpy(FBuffer + FEnd, Line.data(), Line.size());
  FBuffer[FEnd + Line.size()] = '\n';
  FEnd += Needed;
}

bool TConsoleWriter::Flush()
{
  while (FStart < FEnd)
  {
    const ssize_t Written = FWrite(FDescriptor, FBuffer + FStart, FEnd - FStart);
    if (Written < 0 && errno == EINTR)
      continue;
    if (Written <= 0)
      return false;
    FStart += std::min(static_cast<size_t>(Written), FEnd - FStart);
  }
  FStart = FEnd = 0;
  return true;
}

} // namespace corvalin
