#include "foundation/threadmemorycachemanager.h"

#include <cstring>

namespace corvalin
{

TThreadMemoryCacheManager::TThreadMemoryCacheManager(uint32_t ItemSize, uint32_t ItemsPerChunk,
                                                     int32_t LowWater, int32_t HighWater)
    : TMemoryCacheManager(ItemSize, ItemsPerChunk), FFreeQueue(64), FLowWater(LowWater), FHighWater(HighWater)
{
  Upkeep();
}

void* TThreadMemoryCacheManager::Alloc()
{
  return FFreeQueue.PopWait(AllocTimeout);
}

void* TThreadMemoryCacheManager::AllocZeroed()
{
  void* block = Alloc();
  if (block != nullptr)
    std::memset(block, 0, BlockSize());
  return block;
}

void TThreadMemoryCacheManager::Upkeep()
{
  // Counting is on from creation; a queue whose counting was switched off
  // cannot be measured, so it is left alone rather than filled forever.
  int32_t count = FFreeQueue.GetCount();
  while (count > FHighWater)
  {
    TMemoryCacheManager::Release(FFreeQueue.Pop());
    count = FFreeQueue.GetCount();
  }
  while (count >= 0 && count < FLowWater)
  {
    FFreeQueue.Push(AllocZeroedFromPool());
    count = FFreeQueue.GetCount();
  }
}

} // namespace corvalin
