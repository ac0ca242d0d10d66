/*
 * Moves channels between the listed entries and a heap of parked ones, and repairs the last flush
 * time of those coming back. Prune notes each step before it parks anything, so a channel's
 * parking time can be compared with the latest run of steps.
 */
#include "routingcore/channelduelist.h"

#include <algorithm>

namespace corvalin
{

void TChannelDueList::Reserve(size_t Items)
{
  FListed.Reserve(Items);
}

int32_t TChannelDueList::EarlierUntil(void*, void* A, void* B)
{
  const int64_t a = static_cast<const TChannelConnection*>(A)->ParkedUntilMs;
  const int64_t b = static_cast<const TChannelConnection*>(B)->ParkedUntilMs;
  // The sooner time compares as greater: NextParkedMs and ListDueParked need the earliest at the
  // head.
  return a < b ? 1 : a > b ? -1 : 0;
}

void TChannelDueList::Mark(TChannelConnection& Connection)
{
  if (Connection.Due)
    return;
  if (Connection.ParkedNode != nullptr)
    Unpark(Connection);
  FListed.Mark(Connection);
}

void TChannelDueList::Remove(TChannelConnection& Connection)
{
  FListed.Remove(Connection);
  // Leaves the heap without the flush time repair that Unpark makes.
  if (Connection.ParkedNode != nullptr)
    TakeOut(Connection);
}

void TChannelDueList::ListDueParked(int64_t NowMs)
{
  while (FParked.Count() > 0 && NextParkedMs() <= NowMs)
  {
    TChannelConnection& connection = *static_cast<TChannelConnection*>(FParked.PeekValue());
    Unpark(connection);
    FListed.Mark(connection);
  }
}

int64_t TChannelDueList::LastFlushAfterSteps(int64_t LastFlushMs, int64_t ParkedAtMs, int64_t RunStartMs,
                                             int64_t LastStepMs)
{
  if (LastStepMs <= ParkedAtMs)
    return LastFlushMs;
  // Steps before a gap leave a time at least two behind the run's first
  // step, which therefore moves it whatever they did.
  const int64_t first = RunStartMs > ParkedAtMs ? RunStartMs : ParkedAtMs + 1;
  // Last flush and parking at 100, steps 101 to 105: the first move is at 102, the next at 104, so
  // 104 results. If a run began at 110 and ended at 113, the result is 112.
  const int64_t moved = std::max(first, LastFlushMs + 2);
  return LastStepMs >= moved ? LastStepMs - ((LastStepMs - moved) & 1) : LastFlushMs;
}

void TChannelDueList::NoteStep(int64_t StepMs)
{
  if (FStepped && StepMs == FLastStepMs)
    return;
  // A skipped or backward millisecond starts a new run.
  if (!FStepped || StepMs != FLastStepMs + 1)
    FRunStartMs = StepMs;
  FStepped = true;
  FLastStepMs = StepMs;
}

void TChannelDueList::Park(TChannelConnection& Connection, int64_t UntilMs, int64_t StepMs)
{
  Connection.ParkedUntilMs = UntilMs;
  Connection.ParkedAtMs = StepMs;
  Connection.ParkedNode = FParked.Push(&Connection);
}

void TChannelDueList::Unpark(TChannelConnection& Connection)
{
  TakeOut(Connection);
  // FLastStepMs is the last finished step, so a step still under way is not counted.
  Connection.LastFlush =
      LastFlushAfterSteps(Connection.LastFlush, Connection.ParkedAtMs, FRunStartMs, FLastStepMs);
}

void TChannelDueList::TakeOut(TChannelConnection& Connection)
{
  FParked.Remove(Connection.ParkedNode);
  Connection.ParkedNode = nullptr;
}

} // namespace corvalin
