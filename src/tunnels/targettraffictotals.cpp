/*
 * Adds up traffic per routing target in a fixed array whose index is the target's identifier.
 * Counting and reading both find their slot through SlotOf and use relaxed atomics, so neither
 * waits for the other. Identifiers without a slot end up in one common counter.
 */
#include "tunnels/targettraffictotals.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Without the lower bound a negative amount would turn into a huge one: -1 cast to uint64_t is
// 2^64 - 1.
uint64_t Amount(int64_t Value)
{
  return static_cast<uint64_t>(std::max<int64_t>(Value, 0));
}

} // namespace

TTargetTrafficTotals::TTargetTrafficTotals() : FSlots(std::make_unique<TSlot[]>(TargetSlots)) {}

TTargetTrafficTotals::~TTargetTrafficTotals() = default;

// The last valid identifier is 8191; -1 and 8192 get a null pointer, which callers have to test.
TTargetTrafficTotals::TSlot* TTargetTrafficTotals::SlotOf(int32_t Target) const
{
  if (Target < 0 || Target >= TargetSlots)
    return nullptr;
  return &FSlots[Target];
}

// The two ends are looked up separately, so a call with two identifiers out of range raises
// FUncounted by 2, while the pair table is given the traffic in any case.
void TTargetTrafficTotals::CountTraffic(int32_t Source, int32_t Destination, int64_t BytesWithOverhead,
                                        int64_t Bytes, int64_t Packets)
{
  FPairs.Count(Source, Destination, BytesWithOverhead, Bytes);
  if (TSlot* From = SlotOf(Source))
  {
    From->InBytes.fetch_add(Amount(Bytes), std::memory_order_relaxed);
    From->InPackets.fetch_add(Amount(Packets), std::memory_order_relaxed);
  }
  else
    FUncounted.fetch_add(1, std::memory_order_relaxed);
  if (TSlot* To = SlotOf(Destination))
  {
    To->OutBytes.fetch_add(Amount(Bytes), std::memory_order_relaxed);
    To->OutPackets.fetch_add(Amount(Packets), std::memory_order_relaxed);
  }
  else
    FUncounted.fetch_add(1, std::memory_order_relaxed);
}

void TTargetTrafficTotals::CountDropped(int32_t Destination, int64_t Packets)
{
  if (TSlot* To = SlotOf(Destination))
    To->OutDropped.fetch_add(Amount(Packets), std::memory_order_relaxed);
  else
    FUncounted.fetch_add(1, std::memory_order_relaxed);
}

// The values are loaded one by one, so they may come from slightly different moments. A target
// without a slot reads as zeros.
TTrafficTotals TTargetTrafficTotals::Totals(int32_t Target) const
{
  TTrafficTotals Result;
  if (const TSlot* Slot = SlotOf(Target))
  {
    Result.InBytes = Slot->InBytes.load(std::memory_order_relaxed);
    Result.OutBytes = Slot->OutBytes.load(std::memory_order_relaxed);
    Result.InPackets = Slot->InPackets.load(std::memory_order_relaxed);
    Result.OutPackets = Slot->OutPackets.load(std::memory_order_relaxed);
    Result.OutDropped = Slot->OutDropped.load(std::memory_order_relaxed);
  }
  return Result;
}

// Leaves the pair samples and FUncounted alone. Traffic counted while the loop runs may survive in
// a value already zeroed.
void TTargetTrafficTotals::ForgetTarget(int32_t Target)
{
  if (TSlot* Slot = SlotOf(Target))
    for (std::atomic<uint64_t>* Value :
         {&Slot->InBytes, &Slot->OutBytes, &Slot->InPackets, &Slot->OutPackets, &Slot->OutDropped})
      Value->store(0, std::memory_order_relaxed);
}

} // namespace corvalin
