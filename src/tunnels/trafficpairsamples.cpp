/*
 * Counts traffic per ordered source and destination on one thread and lets other threads turn the
 * counts into minute rings. Count reaches a pair's counters through the hash index, and Add claims
 * the next entry for a new pair and publishes it. SampleMinute and ForEachPair adopt newly
 * published pairs before walking FPairs, so one position means the same pair in FCounters,
 * FPairKeys and FPairs.
 */
#include "tunnels/trafficpairsamples.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

int64_t Amount(int64_t Value)
{
  return std::max<int64_t>(Value, 0);
}

// The shift leaves 24 bits of the product and the mask keeps 12 of them for 4096 slots, so the
// result is always a valid index.
uint32_t HashOf(uint64_t Key, uint32_t SlotCount)
{
  // Fibonacci hashing: target ids are small and dense, the product spreads them.
  return uint32_t((Key * 0x9E3779B97F4A7C15ull) >> 40) & (SlotCount - 1);
}

} // namespace

TTrafficPairSamples::TTrafficPairSamples(int32_t SourceID, int32_t DestinationID,
                                         TTrafficPairCounters& CurrentCounters)
    : Key(MakeKey(SourceID, DestinationID)), Source(SourceID), Destination(DestinationID),
      Current(CurrentCounters)
{
}

TTrafficPairTable::TTrafficPairTable()
    : FSlots(std::make_unique<TSlot[]>(SlotCount)),
      FCounters(std::make_unique<TTrafficPairCounters[]>(MaxPairs)),
      FPairKeys(std::make_unique<uint64_t[]>(MaxPairs))
{
  static_assert((SlotCount & (SlotCount - 1)) == 0, "the index needs a power of two");
  FPairs.reserve(MaxPairs);
}

TTrafficPairTable::~TTrafficPairTable() = default;

// Linear probing. On a miss, Slot is left at the free slot that ended the probe, which is where
// Add must put the key. Entries are never removed, so a free slot proves the key is absent.
TTrafficPairCounters* TTrafficPairTable::Find(uint64_t Key, uint32_t& Slot) const
{
  Slot = HashOf(Key, SlotCount);
  // The index is never more than a quarter full, so a free slot ends every probe.
  while (FSlots[Slot].Counters != nullptr)
  {
    if (FSlots[Slot].Key == Key)
      return FSlots[Slot].Counters;
    Slot = (Slot + 1) & (SlotCount - 1);
  }
  return nullptr;
}

TTrafficPairCounters* TTrafficPairTable::Add(uint64_t Key, uint32_t Slot)
{
  if (FIndexed >= MaxPairs)
    return nullptr;
  TTrafficPairCounters* Counters = &FCounters[FIndexed];
  FPairKeys[FIndexed] = Key;
  FSlots[Slot] = {Key, Counters};
  ++FIndexed;
  // Must come after the key is written: a reader that acquires the new count is then sure to see
  // that key.
  FPublished.store(FIndexed, std::memory_order_release);
  return Counters;
}

void TTrafficPairTable::AdoptPublishedPairs() const
{
  const int32_t Published = FPublished.load(std::memory_order_acquire);
  // Starts after the records already made, so with 3 records and 5 published pairs only entries 3
  // and 4 are added.
  for (int32_t I = int32_t(FPairs.size()); I < Published; ++I)
  {
    const uint64_t Key = FPairKeys[I];
    FPairs.push_back(std::make_unique<TTrafficPairSamples>(int32_t(uint32_t(Key)),
                                                           int32_t(uint32_t(Key >> 32)), FCounters[I]));
  }
}

void TTrafficPairTable::Count(int32_t Source, int32_t Destination, int64_t Gross, int64_t Net)
{
  const uint64_t Key = TTrafficPairSamples::MakeKey(Source, Destination);
  TTrafficPairCounters* Counters = FLast;
  // The null test matters because pair (0, 0) has key 0, which equals the initial FLastKey.
  if (Counters == nullptr || FLastKey != Key)
  {
    uint32_t Slot = 0;
    Counters = Find(Key, Slot);
    if (Counters == nullptr)
      Counters = Add(Key, Slot);
    if (Counters == nullptr)
    {
      FRefusedPackets.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FLast = Counters;
    FLastKey = Key;
  }
  Counters->Gross.fetch_add(Amount(Gross), std::memory_order_relaxed);
  Counters->Net.fetch_add(Amount(Net), std::memory_order_relaxed);
}

void TTrafficPairTable::SampleMinute(const TSampledPair& Sampled)
{
  // 1439 entries of 8 bytes, 11512 in all; source and destination overlap, hence memmove.
  constexpr size_t Shifted = (TTrafficPairSamples::Minutes - 1) * sizeof(int64_t);
  TLockGuard Guard(FPairLock);
  AdoptPublishedPairs();
  for (const std::unique_ptr<TTrafficPairSamples>& Pair : FPairs)
  {
    // Taken in one exchange each, so a count that lands meanwhile belongs
    // to the next minute instead of being lost.
    const int64_t Gross = Pair->Current.Gross.exchange(0, std::memory_order_relaxed);
    const int64_t Net = Pair->Current.Net.exchange(0, std::memory_order_relaxed);
    std::memmove(Pair->Gross, Pair->Gross + 1, Shifted);
    std::memmove(Pair->Net, Pair->Net + 1, Shifted);
    Pair->Gross[TTrafficPairSamples::Minutes - 1] = Gross;
    Pair->Net[TTrafficPairSamples::Minutes - 1] = Net;
    if (Sampled)
      Sampled(*Pair, Gross, Net);
  }
}

void TTrafficPairTable::ForEachPair(const std::function<void(const TTrafficPairSamples& Pair)>& Visit) const
{
  TLockGuard Guard(FPairLock);
  AdoptPublishedPairs();
  for (const std::unique_ptr<TTrafficPairSamples>& Pair : FPairs)
    Visit(*Pair);
}

// Takes no lock and may count pairs that have no record in FPairs yet.
int32_t TTrafficPairTable::PairCount() const
{
  return FPublished.load(std::memory_order_acquire);
}

} // namespace corvalin
