// The senders of one tunnel group that keep retransmission copies, ordered
// by the time their earliest copy may fall due: the millisecond step looks
// only at the senders whose time has come, so its cost follows the due
// work, not the number of reliable flows.
//
// A sender's time is never later than its earliest live copy's due time. It
// may be earlier (the copy at the top of its schedule was acknowledged
// since): the sender is then looked at early and scheduled again. A sender
// is in the timer at most once; Schedule only ever brings its time forward.
// Routing core thread only; no allocation once the heap has grown to the
// number of senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TBondingFlowSender;

class TRetransmissionTimer
{
public:
  TRetransmissionTimer() { FHeap.reserve(1024); }

  // The sender is looked at no later than At.
  void Schedule(TBondingFlowSender* Sender, uint64_t At);
  void Remove(TBondingFlowSender* Sender);
  // The sender whose time is earliest, out of the timer, when that time is
  // Now or earlier; else null.
  TBondingFlowSender* PopDue(uint64_t Now);
  int32_t Count() const { return int32_t(FHeap.size()); }
  bool Contains(const TBondingFlowSender* Sender) const;

private:
  void Place(size_t Index, TBondingFlowSender* Sender);
  void SiftUp(size_t Index);
  void SiftDown(size_t Index);
  void RemoveAt(size_t Index);

  std::vector<TBondingFlowSender*> FHeap;
};

} // namespace corvalin
