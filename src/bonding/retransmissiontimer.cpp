/*
 * A binary min-heap of sender pointers ordered by TimerAt, in which a sender also stores its own
 * slot number in TimerIndex. Place writes the slot and that index together, so a sender can be
 * found and removed without a search. Scheduling, removing and popping all end in sifting one
 * sender to its place. TimerAt decides the heap order, so for a sender in the heap it may change
 * only together with a sift.
 */
#include "bonding/retransmissiontimer.h"

#include "bonding/bondingflowsender.h"

namespace corvalin
{

void TRetransmissionTimer::Place(size_t Index, TBondingFlowSender* Sender)
{
  FHeap[Index] = Sender;
  Sender->TimerIndex = int32_t(Index);
}

void TRetransmissionTimer::SiftUp(size_t Index)
{
  TBondingFlowSender* const Sender = FHeap[Index];
  while (Index > 0)
  {
    const size_t Parent = (Index - 1) / 2;
    if (FHeap[Parent]->TimerAt <= Sender->TimerAt)
      break;
    Place(Index, FHeap[Parent]);
    Index = Parent;
  }
  Place(Index, Sender);
}

void TRetransmissionTimer::SiftDown(size_t Index)
{
  TBondingFlowSender* const Sender = FHeap[Index];
  const size_t Count = FHeap.size();
  for (;;)
  {
    size_t Child = 2 * Index + 1;
    if (Child >= Count)
      break;
    if (Child + 1 < Count && FHeap[Child + 1]->TimerAt < FHeap[Child]->TimerAt)
      ++Child;
    if (Sender->TimerAt <= FHeap[Child]->TimerAt)
      break;
    Place(Index, FHeap[Child]);
    Index = Child;
  }
  Place(Index, Sender);
}

void TRetransmissionTimer::Schedule(TBondingFlowSender* Sender, uint64_t At)
{
  if (Contains(Sender))
  {
    // With TimerAt at 500, a call for 700 changes nothing, while one for 300 moves the sender
    // towards the root.
    if (At < Sender->TimerAt)
    {
      Sender->TimerAt = At;
      SiftUp(size_t(Sender->TimerIndex));
    }
    return;
  }
  Sender->TimerAt = At;
  FHeap.push_back(Sender);
  SiftUp(FHeap.size() - 1);
}

bool TRetransmissionTimer::Contains(const TBondingFlowSender* Sender) const
{
  const int32_t Index = Sender->TimerIndex;
  // The index alone proves nothing: the slot it names must also hold this very sender.
  return Index >= 0 && size_t(Index) < FHeap.size() && FHeap[size_t(Index)] == Sender;
}

void TRetransmissionTimer::RemoveAt(size_t Index)
{
  TBondingFlowSender* const Removed = FHeap[Index];
  Removed->TimerIndex = -1;
  TBondingFlowSender* const Last = FHeap.back();
  FHeap.pop_back();
  if (Index == FHeap.size())
    return;
  Place(Index, Last);
  // Last may come from another subtree and be earlier than its new parent. Removing 9 from 1, 8,
  // 2, 9, 10, 3 puts 3 under 8, so it must rise.
  if (Index > 0 && Last->TimerAt < FHeap[(Index - 1) / 2]->TimerAt)
    SiftUp(Index);
  else
    SiftDown(Index);
}

void TRetransmissionTimer::Remove(TBondingFlowSender* Sender)
{
  if (Contains(Sender))
    RemoveAt(size_t(Sender->TimerIndex));
}

TBondingFlowSender* TRetransmissionTimer::PopDue(uint64_t Now)
{
  if (FHeap.empty() || FHeap.front()->TimerAt > Now)
    return nullptr;
  TBondingFlowSender* const Sender = FHeap.front();
  RemoveAt(0);
  return Sender;
}

} // namespace corvalin
