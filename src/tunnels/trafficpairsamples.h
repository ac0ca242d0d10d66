// One-minute samples of the traffic between every ordered pair of routing
// targets (source, destination) over the last 24 hours: the graphs and the
// accounting reports read them.
//
// The routing core thread is the only one that counts (and the only one that
// looks pairs up): a count is a probe of a table allocated once and two
// relaxed atomic adds, with no lock and no allocation. A pair's first packet
// only claims the next counters and publishes the pair's key with a release
// store, so the routing core never waits for a reader holding the pair lock.
// The readers (ForEachPair, SampleMinute) make the records of the
// pairs published since their last look, under the pair lock, and reach the
// records only under it, so a reader never sees a ring halfway through its
// shift.
//
// The table is bounded (MaxPairs): the packets of a pair that finds it full
// are counted in RefusedPackets and in the per-target totals, never sampled;
// the table does not grow.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace corvalin
{

// What a pair counted since its last sample; kept apart from the rings, in
// one array, so counting touches a few hot cache lines only.
struct TTrafficPairCounters
{
  std::atomic<int64_t> Gross{0};
  std::atomic<int64_t> Net{0};
};

struct TTrafficPairSamples
{
  static constexpr int32_t Minutes = 1440;

  TTrafficPairSamples(int32_t SourceID, int32_t DestinationID, TTrafficPairCounters& CurrentCounters);

  // Destination in the high 32 bits, source in the low 32 bits.
  static uint64_t MakeKey(int32_t SourceID, int32_t DestinationID)
  {
    return (uint64_t(uint32_t(DestinationID)) << 32) | uint32_t(SourceID);
  }

  const uint64_t Key;
  const int32_t Source;
  const int32_t Destination;
  // Counted since the last sample; taken by the minute tick.
  TTrafficPairCounters& Current;
  // Oldest minute first; entry Minutes - 1 is the most recent one. Written
  // and read only under the pair lock.
  int64_t Gross[Minutes] = {};
  int64_t Net[Minutes] = {};
};

class TTrafficPairTable
{
public:
  // About 23 KiB a pair: 1024 pairs keep 23 MiB of samples.
  static constexpr int32_t MaxPairs = 1024;

  TTrafficPairTable();
  ~TTrafficPairTable();
  TTrafficPairTable(const TTrafficPairTable&) = delete;
  TTrafficPairTable& operator=(const TTrafficPairTable&) = delete;

  // The routing core thread only. Negative amounts count as 0.
  void Count(int32_t Source, int32_t Destination, int64_t Gross, int64_t Net);

  // Closes the current minute of every pair: shifts its rings one minute and
  // stores what was counted since the last sample as the newest entry, then
  // hands (pair, gross, net of that minute) to Sampled, all under the pair
  // lock, in the order the pairs appeared.
  using TSampledPair = std::function<void(const TTrafficPairSamples& Pair, int64_t Gross, int64_t Net)>;
  void SampleMinute(const TSampledPair& Sampled = nullptr);
  // Every pair in the order it appeared, under the pair lock.
  void ForEachPair(const std::function<void(const TTrafficPairSamples& Pair)>& Visit) const;

  int32_t PairCount() const;
  uint64_t RefusedPackets() const { return FRefusedPackets.load(std::memory_order_relaxed); }

private:
  static constexpr uint32_t SlotCount = 4 * MaxPairs; // a power of two, at most a quarter full

  struct TSlot
  {
    uint64_t Key = 0;
    TTrafficPairCounters* Counters = nullptr; // none: the slot is free
  };

  TTrafficPairCounters* Find(uint64_t Key, uint32_t& Slot) const;
  TTrafficPairCounters* Add(uint64_t Key, uint32_t Slot);
  // Makes the records of the pairs published since the last call; the
  // caller holds the pair lock.
  void AdoptPublishedPairs() const;

  // Owned by the routing core thread: the open-addressing index and the pair
  // it counted last.
  std::unique_ptr<TSlot[]> FSlots;
  uint64_t FLastKey = 0;
  TTrafficPairCounters* FLast = nullptr;
  int32_t FIndexed = 0;
  // Entry I belongs to the I-th pair; the first FPublished entries of
  // FPairKeys are written and visible to the readers.
  std::unique_ptr<TTrafficPairCounters[]> FCounters;
  std::unique_ptr<uint64_t[]> FPairKeys;
  std::atomic<int32_t> FPublished{0};

  mutable TFixedCriticalSection FPairLock{this};
  mutable std::vector<std::unique_ptr<TTrafficPairSamples>> FPairs; // under FPairLock
  std::atomic<uint64_t> FRefusedPackets{0};
};

} // namespace corvalin
