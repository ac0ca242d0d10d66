#include "bonding/flowindex.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace corvalin
{

namespace
{

constexpr uint64_t HugePage = uint64_t(2) << 20;

} // namespace

TFlowIndex::TFlowIndex()
{
  Allocate(InitialCapacity);
}

TFlowIndex::~TFlowIndex()
{
  std::free(FBlock);
}

void TFlowIndex::Allocate(uint32_t Capacity)
{
  const uint64_t bytes = uint64_t(Capacity) * (sizeof(TPacketFlow*) + 1) + GroupWidth;
  // A block of a huge page or more is aligned to one and asks the kernel for
  // huge pages; a refusal only costs speed.
  const uint64_t alignment = bytes >= HugePage ? HugePage : 64;
  const uint64_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr)
    throw std::bad_alloc();
  if (alignment == HugePage)
    (void)madvise(block, rounded, MADV_HUGEPAGE);
  std::memset(block, 0, bytes);
  std::free(FBlock);
  FBlock = block;
  FBytes = rounded;
  FFlows = static_cast<TPacketFlow**>(block);
  FTags = reinterpret_cast<uint8_t*>(FFlows + Capacity);
  FMask = Capacity - 1;
  FCount = 0;
}

uint32_t TFlowIndex::Place(TPacketFlow* Flow, uint64_t Hash)
{
  uint32_t i = static_cast<uint32_t>(Hash) & FMask;
  while (FFlows[i] != nullptr)
    i = (i + 1) & FMask;
  SetSlot(i, TagOf(Hash), Flow);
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
  void* oldBlock = std::exchange(FBlock, nullptr);
  TPacketFlow** old = FFlows;
  try
  {
    Allocate(oldCapacity * 2);
  }
  catch (...)
  {
    FBlock = oldBlock;
    throw;
  }
  for (uint32_t i = 0; i < oldCapacity; ++i)
    if (old[i] != nullptr)
      Place(old[i], HashFlowKey(old[i]->Key));
  std::free(oldBlock);
}

bool TFlowIndex::Remove(const TFlowKey& Key, uint64_t Hash)
{
  uint32_t hole = Find(Key, Hash);
  if (hole == NotFound)
    return false;
  // Backward shift: each later entry of the run whose home does not lie
  // cyclically in (hole, entry] moves into the hole. The home comes from the
  // record's key: removal is rare beside lookups, and the slot stays small.
  for (uint32_t i = (hole + 1) & FMask; FFlows[i] != nullptr; i = (i + 1) & FMask)
  {
    const uint32_t home = static_cast<uint32_t>(HashFlowKey(FFlows[i]->Key)) & FMask;
    const bool homeBetween = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (!homeBetween)
    {
      SetSlot(hole, FTags[i], FFlows[i]);
      hole = i;
    }
  }
  SetSlot(hole, 0, nullptr);
  --FCount;
  return true;
}

void TFlowIndex::Clear()
{
  std::memset(FBlock, 0, uint64_t(Capacity()) * (sizeof(TPacketFlow*) + 1) + GroupWidth);
  FCount = 0;
}

} // namespace corvalin
