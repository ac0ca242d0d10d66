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

TFlowHashSeed MakeFlowHashSeed(uint64_t Seed)
{
  TFlowHashSeed result;
  for (uint64_t& word : result.Words)
  {
    Seed += 0x9E3779B97F4A7C15ULL;
    uint64_t z = Seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    word = z ^ (z >> 31);
  }
  // The last multiply takes the word alone: an odd one never wipes out the
  // low bits of what it mixes.
  result.Words[5] |= 1;
  return result;
}

uint64_t DrawFlowHashSeed(const TRandomSource& Random)
{
  uint64_t seed = 0;
  for (int i = 0; i < 4; ++i)
    seed = (seed << 16) | Random.NextInRange(0, 0x10000);
  return seed;
}

TFlowIndex::TFlowIndex(const TFlowHashSeed& Seed) : FSeed(Seed)
{
  Allocate(InitialCapacity);
}

TFlowIndex::~TFlowIndex()
{
  std::free(FBlock);
}

void TFlowIndex::Allocate(uint32_t Capacity)
{
  const uint64_t bytes = uint64_t(Capacity / 8) * sizeof(TBucket);
  // A block of a huge page or more is aligned to one and asks the kernel for
  // huge pages; a refusal only costs speed.
  const uint64_t alignment = bytes >= HugePage ? HugePage : alignof(TBucket);
  const uint64_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr)
    throw std::bad_alloc();
  if (alignment == HugePage)
    (void)madvise(block, rounded, MADV_HUGEPAGE);
  std::memset(block, 0, rounded);
  std::free(FBlock);
  FBlock = block;
  FBytes = rounded;
  FBuckets = static_cast<TBucket*>(block);
  FMask = Capacity - 1;
  FBucketMask = Capacity / 8 - 1;
  FCount = 0;
}

uint32_t TFlowIndex::Place(TPacketFlow* Flow, uint64_t Hash)
{
  // Below three quarters of the slot numbers a bucket with a free place
  // always comes.
  for (uint32_t bucket = HomeOf(Hash);; bucket = (bucket + 1) & FBucketMask)
  {
    TBucket& b = FBuckets[bucket];
    if (const uint32_t free = MatchTags(b, 0); free != 0)
    {
      const uint32_t place = static_cast<uint32_t>(__builtin_ctz(free));
      b.Tags[place] = TagOf(Hash);
      b.Flows[place] = Flow;
      ++FCount;
      return bucket * 8 + place;
    }
    if (b.Overflow != 255)
      ++b.Overflow;
  }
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
  const TBucket* old = FBuckets;
  try
  {
    Allocate(oldCapacity * 2);
  }
  catch (...)
  {
    FBlock = oldBlock;
    throw;
  }
  for (uint32_t bucket = 0; bucket < oldCapacity / 8; ++bucket)
    for (uint32_t place = 0; place < BucketPlaces; ++place)
      if (old[bucket].Tags[place] != 0)
        Place(old[bucket].Flows[place], Hash(old[bucket].Flows[place]->Key));
  std::free(oldBlock);
}

bool TFlowIndex::Remove(const TFlowKey& Key, uint64_t Hash)
{
  const uint32_t slot = Find(Key, Hash);
  if (slot == NotFound)
    return false;
  TBucket& b = FBuckets[slot >> 3];
  b.Tags[slot & 7] = 0;
  b.Flows[slot & 7] = nullptr;
  // The buckets the flow passed on its way no longer send a lookup on for it.
  for (uint32_t bucket = HomeOf(Hash); bucket != slot >> 3; bucket = (bucket + 1) & FBucketMask)
    if (FBuckets[bucket].Overflow != 255)
      --FBuckets[bucket].Overflow;
  --FCount;
  return true;
}

void TFlowIndex::Clear()
{
  std::memset(FBlock, 0, FBytes);
  FCount = 0;
}

} // namespace corvalin
