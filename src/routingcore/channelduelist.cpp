#include "routingcore/channelduelist.h"

#include <algorithm>
#include <utility>

namespace corvalin
{

void TChannelDueList::Reserve(size_t Items)
{
  FListed.Reserve(Items);
  if (FParked.capacity() < Items)
    FParked.reserve(Items);
}

void TChannelDueList::Mark(TChannelConnection& Connection)
{
  if (Connection.Due)
    return;
  if (Connection.ParkedIndex >= 0)
    Unpark(Connection);
  FListed.Mark(Connection);
}

void TChannelDueList::Remove(TChannelConnection& Connection)
{
  FListed.Remove(Connection);
  if (Connection.ParkedIndex >= 0)
    TakeOut(Connection);
}

void TChannelDueList::ListDueParked(int64_t NowMs)
{
  while (!FParked.empty() && FParked.front()->ParkedUntilMs <= NowMs)
  {
    TChannelConnection& connection = *FParked.front();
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
  const int64_t moved = std::max(first, LastFlushMs + 2);
  return LastStepMs >= moved ? LastStepMs - ((LastStepMs - moved) & 1) : LastFlushMs;
}

void TChannelDueList::NoteStep(int64_t StepMs)
{
  if (FStepped && StepMs == FLastStepMs)
    return;
  if (!FStepped || StepMs != FLastStepMs + 1)
    FRunStartMs = StepMs;
  FStepped = true;
  FLastStepMs = StepMs;
}

void TChannelDueList::Park(TChannelConnection& Connection, int64_t UntilMs, int64_t StepMs)
{
  Connection.ParkedUntilMs = UntilMs;
  Connection.ParkedAtMs = StepMs;
  FParked.push_back(&Connection);
  Connection.ParkedIndex = int32_t(FParked.size() - 1);
  SiftUp(FParked.size() - 1);
}

void TChannelDueList::Unpark(TChannelConnection& Connection)
{
  TakeOut(Connection);
  Connection.LastFlush =
      LastFlushAfterSteps(Connection.LastFlush, Connection.ParkedAtMs, FRunStartMs, FLastStepMs);
}

void TChannelDueList::Place(size_t Index, TChannelConnection* Connection)
{
  FParked[Index] = Connection;
  Connection->ParkedIndex = int32_t(Index);
}

void TChannelDueList::Swap(size_t A, size_t B)
{
  TChannelConnection* moving = FParked[A];
  Place(A, FParked[B]);
  Place(B, moving);
}

void TChannelDueList::SiftUp(size_t Index)
{
  while (Index > 0)
  {
    const size_t parent = (Index - 1) / 2;
    if (!Earlier(Index, parent))
      return;
    Swap(Index, parent);
    Index = parent;
  }
}

void TChannelDueList::SiftDown(size_t Index)
{
  for (;;)
  {
    const size_t left = 2 * Index + 1;
    if (left >= FParked.size())
      return;
    size_t child = left;
    if (left + 1 < FParked.size() && Earlier(left + 1, left))
      child = left + 1;
    if (!Earlier(child, Index))
      return;
    Swap(Index, child);
    Index = child;
  }
}

void TChannelDueList::TakeOut(TChannelConnection& Connection)
{
  const auto index = size_t(Connection.ParkedIndex);
  Connection.ParkedIndex = -1;
  TChannelConnection* last = FParked.back();
  FParked.pop_back();
  if (index == FParked.size())
    return;
  Place(index, last);
  SiftDown(index);
  SiftUp(index);
}

} // namespace corvalin
