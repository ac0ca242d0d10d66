/*
 * Collects appended pieces in a fixed block and passes them to a callback when the flush size or
 * the age limit is reached. Append makes room first, copies, then tests both limits, so one call
 * can hand over twice. The age runs from construction or the last non-empty flush, not from the
 * oldest piece held.
 */
#include "dynamicrouting/dynamicbuffer.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

TDynamicBuffer::TDynamicBuffer(const TClockSource& Clock, uint32_t MaxAgeMs, uint32_t Capacity,
                               uint32_t FlushSize, TFlushHandler OnFlush)
    : FClock(Clock), FData(Capacity), FOnFlush(std::move(OnFlush)), FLastFlushMs(Clock.Milliseconds()),
      FMaxAgeMs(MaxAgeMs), FFlushSize(std::min(Capacity, FlushSize))
{
}

bool TDynamicBuffer::Append(const void* Source, uint32_t Length)
{
  if (Length > FData.size())
    return false;
  // The sum is taken in 64 bits so that it cannot wrap. With a flush size of 100, 90 bytes held
  // and a piece of 20, 110 > 100 sends the 90 first.
  if (uint64_t{FFill} + Length > FFlushSize)
    Flush();
  std::memcpy(FData.data() + FFill, Source, Length);
  FFill += Length;
  FlushIfDue();
  return true;
}

void TDynamicBuffer::Flush()
{
  if (FFill == 0)
    return;
  const uint32_t Length = FFill;
  // Reset before the handler runs, so the handler sees Fill() as 0. The bytes stay where they are,
  // and an Append from inside the handler would overwrite them.
  FFill = 0;
  FLastFlushMs = FClock.Milliseconds();
  if (FOnFlush)
    FOnFlush(*this, FData.data(), Length);
}

bool TDynamicBuffer::IsDue() const
{
  if (FFlushSize > 0 && FFill >= FFlushSize)
    return true;
  return FClock.Milliseconds() - FLastFlushMs >= int64_t{FMaxAgeMs};
}

void TDynamicBuffer::FlushIfDue()
{
  if (IsDue())
    Flush();
}

TRouteMessagesBuffer::TRouteMessagesBuffer(const TClockSource& Clock, uint8_t Subtype, int32_t TargetID,
                                           uint32_t EntrySize, TFlushHandler OnFlush)
    : TDynamicBuffer(Clock, MaxAgeMs, BlockCapacity, BlockCapacity, std::move(OnFlush)), FSubtype(Subtype),
      FTargetID(TargetID), FEntrySize(EntrySize)
{
}

} // namespace corvalin
