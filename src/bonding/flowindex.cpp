#include "bonding/flowindex.h"

namespace corvalin
{

TFlowIndex::TFlowIndex() : FSlots(new TSlot[InitialCapacity]()), FMask(InitialCapacity - 1) {}

uint32_t TFlowIndex::Place(TPacketFlow* Flow, uint64_t Hash)
{
  const uint32_t home = static_cast<uint32_t>(Hash) & FMask;
  uint32_t i = home;
  while (FSlots[i].Flow != nullptr)
    i = (i + 1) & FMask;
  FSlots[i] = TSlot{static_cast<uint32_t>(Hash >> 32), home, Flow};
  ++FCount;
  return i;
}

uint32_t TFlowIndex::Insert(TPacketFlow* Flow, uint64_t Hash)
{
  if (uint64_t(FCount + 1) * 4 > uint64_t(Capacity()) * 3)
    Grow();
  return Place(Flow, Hash);
}

void TFlowIndex::Grow()
{
  const uint32_t oldCapacity = Capacity();
  std::unique_ptr<TSlot[]> old = std::move(FSlots);
  FSlots.reset(new TSlot[size_t(oldCapacity) * 2]());
  FMask = oldCapacity * 2 - 1;
  FCount = 0;
  for (uint32_t i = 0; i < oldCapacity; ++i)
    if (old[i].Flow != nullptr)
      Place(old[i].Flow, HashFlowKey(old[i].Flow->Key));
}

bool TFlowIndex::Remove(const TFlowKey& Key, uint64_t Hash)
{
  uint32_t hole = Find(Key, Hash);
  if (hole == NotFound)
    return false;
  // Backward shift: each later entry of the run whose home does not lie
  // cyclically in (hole, entry] moves into the hole.
  for (uint32_t i = (hole + 1) & FMask; FSlots[i].Flow != nullptr; i = (i + 1) & FMask)
  {
    const uint32_t home = FSlots[i].Home;
    const bool homeBetween = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (!homeBetween)
    {
      FSlots[hole] = FSlots[i];
      hole = i;
    }
  }
  FSlots[hole] = TSlot{};
  --FCount;
  return true;
}

void TFlowIndex::Clear()
{
  for (uint32_t i = 0; i <= FMask; ++i)
    FSlots[i] = TSlot{};
  FCount = 0;
}

} // namespace corvalin
