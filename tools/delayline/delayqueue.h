// The queue of one direction of an emulated link: packets wait a fixed delay
// before their verdict. Every packet of a queue waits the same time, so the
// arrival order is the release order and a ring of due times is the sorted
// deadline queue; a clock that steps back cannot reorder it, because a due
// time never lies before the one ahead of it. The ring is bounded: a full
// queue refuses the packet and the caller drops it, as a router's full buffer
// would. Times are microseconds of one monotonic clock that the caller reads,
// so the logic runs on any clock, the tests' manual one included.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TDelayQueue
{
public:
  TDelayQueue(int64_t DelayUs, size_t Capacity)
      : FDelayUs(std::max<int64_t>(DelayUs, 0)), FRing(std::max<size_t>(Capacity, 1))
  {
  }

  int64_t DelayUs() const { return FDelayUs; }
  size_t Capacity() const { return FRing.size(); }
  size_t Size() const { return FCount; }
  bool Empty() const { return FCount == 0; }

  // False when the queue is full; the packet is then not held.
  bool Push(uint32_t Id, int64_t NowUs)
  {
    if (FCount == FRing.size())
      return false;
    int64_t Due = NowUs + FDelayUs;
    if (FCount > 0)
      Due = std::max(Due, FLastDue);
    FRing[(FHead + FCount) % FRing.size()] = {Id, Due};
    ++FCount;
    FLastDue = Due;
    return true;
  }

  // The due time of the oldest packet; only valid when not empty.
  int64_t NextDueUs() const { return FRing[FHead].DueUs; }

  // Microseconds until the next release (0 when one is due), -1 when empty.
  int64_t WaitUs(int64_t NowUs) const
  {
    if (FCount == 0)
      return -1;
    return std::max<int64_t>(NextDueUs() - NowUs, 0);
  }

  // Hands every packet due at NowUs to Release(Id), oldest first; returns how
  // many were released.
  template <typename TRelease>
  size_t ReleaseDue(int64_t NowUs, TRelease&& Release)
  {
    size_t Released = 0;
    while (FCount > 0 && FRing[FHead].DueUs <= NowUs)
    {
      Release(FRing[FHead].Id);
      FHead = (FHead + 1) % FRing.size();
      --FCount;
      ++Released;
    }
    return Released;
  }

  // Hands every held packet to Release(Id), due or not (the end of the run).
  template <typename TRelease>
  size_t ReleaseAll(TRelease&& Release)
  {
    const size_t Count = FCount;
    while (FCount > 0)
    {
      Release(FRing[FHead].Id);
      FHead = (FHead + 1) % FRing.size();
      --FCount;
    }
    return Count;
  }

private:
  struct TEntry
  {
    uint32_t Id = 0;
    int64_t DueUs = 0;
  };

  int64_t FDelayUs;
  std::vector<TEntry> FRing;
  size_t FHead = 0;
  size_t FCount = 0;
  int64_t FLastDue = 0;
};

} // namespace corvalin
