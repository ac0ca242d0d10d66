#include "foundation/logtail.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvalin
{

TLogLine::TLogLine(const TLogEntry& LoggedEntry, std::string_view Text) : Entry(LoggedEntry)
{
  // A formatted entry always fits; the cut only guards the buffer.
  LineLength = static_cast<uint16_t>(std::min(Text.size(), MaxLineLength));
  std::memcpy(LineText, Text.data(), LineLength);
}

void TLogTail::Append(const TLogEntry& Entry, std::string_view Line)
{
  // Built before the lock, released after it: the readers only ever wait
  // for a pointer's move.
  TSharedLogLine Added = std::make_shared<const TLogLine>(Entry, Line);
  TSharedLogLine Oldest;
  bool WakeWaiting;
  bool WakeGathering = false;
  {
    std::lock_guard Guard(FMutex);
    TSharedLogLine& Slot = FSlots[FHead % Capacity];
    Oldest = std::move(Slot);
    Slot = std::move(Added);
    ++FHead;
    WakeWaiting = FWaiting > 0;
    if (FHead >= FGatherWakeAt)
    {
      WakeGathering = true;
      FGatherWakeAt = std::numeric_limits<uint64_t>::max();
    }
  }
  if (WakeWaiting)
    FArrived.notify_all();
  if (WakeGathering)
    FGathered.notify_all();
}

uint64_t TLogTail::Appended() const
{
  std::lock_guard Guard(FMutex);
  return FHead;
}

TLogTailReader::TLogTailReader(TLogTail& Tail, size_t Bound)
    : FTail(Tail), FBound(std::clamp<size_t>(Bound, 1, TLogTail::Capacity / 2))
{
  std::lock_guard Guard(FTail.FMutex);
  FCursor = FTail.FHead;
  FTail.FReaders.fetch_add(1, std::memory_order_acq_rel);
}

TLogTailReader::~TLogTailReader()
{
  // The last reader lets the lines go; the logging thread stops appending.
  std::array<TSharedLogLine, TLogTail::Capacity> Kept;
  std::lock_guard Guard(FTail.FMutex);
  if (FTail.FReaders.fetch_sub(1, std::memory_order_acq_rel) == 1)
    Kept.swap(FTail.FSlots);
}

void TLogTailReader::Take(std::vector<TSharedLogLine>& Lines, int32_t WaitMs)
{
  Lines.clear();
  if (FOverflowed)
    return;
  TLogTail& Tail = FTail;
  std::unique_lock Guard(Tail.FMutex);
  if (WaitMs > 0)
  {
    if (Tail.FHead == FCursor)
    {
      ++Tail.FWaiting;
      Tail.FArrived.wait_for(Guard, std::chrono::milliseconds(WaitMs), [&] { return Tail.FHead != FCursor; });
      --Tail.FWaiting;
    }
    // Let the lines logged just after the first one join its batch, also
    // when they were there already: a reader that came straight back for
    // one or two lines at a time would sleep for the next one and cost the
    // logging thread a wake-up per line.
    if (Tail.FHead != FCursor)
    {
      const uint64_t Enough = FCursor + std::max<size_t>(FBound / 2, 1);
      const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GatherMs);
      while (Tail.FHead < Enough)
      {
        Tail.FGatherWakeAt = std::min(Tail.FGatherWakeAt, Enough);
        if (Tail.FGathered.wait_until(Guard, Until) == std::cv_status::timeout)
          break;
      }
    }
  }
  const uint64_t Head = Tail.FHead;
  uint64_t To = Head;
  if (Head - FCursor > FBound)
  {
    FOverflowed = true;
    To = FCursor + FBound;
  }
  const uint64_t Oldest = Head > TLogTail::Capacity ? Head - TLogTail::Capacity : 0;
  const uint64_t From = std::max(FCursor, Oldest);
  if (To > From)
  {
    Lines.reserve(To - From);
    for (uint64_t I = From; I < To; ++I)
      Lines.push_back(Tail.FSlots[I % TLogTail::Capacity]);
  }
  if (FOverflowed)
    FDropped = Head - FCursor - Lines.size();
  FCursor = Head;
}

uint64_t TLogTailReader::Dropped() const
{
  if (!FOverflowed)
    return 0;
  std::lock_guard Guard(FTail.FMutex);
  return FDropped + (FTail.FHead - FCursor);
}

} // namespace corvalin
