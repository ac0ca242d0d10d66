// A block pool that other threads draw from: the owner thread keeps a queue
// of spare blocks between a low and a high water mark (Upkeep); any thread
// takes blocks from that queue and gives them back by pushing them onto it.
#pragma once

#include "foundation/memorycachemanager.h"
#include "foundation/threadqueues.h"

#include <cstdint>

namespace corvalin
{

class TThreadMemoryCacheManager : public TMemoryCacheManager
{
public:
  // How long Alloc waits for the owner to refill the queue.
  static constexpr uint32_t AllocTimeout = 10000;

  TThreadMemoryCacheManager(uint32_t ItemSize, uint32_t ItemsPerChunk, int32_t LowWater, int32_t HighWater);

  // Any thread: a spare block from the queue, null after AllocTimeout ms
  // without one.
  void* Alloc() override;
  // Any thread: Alloc, zeroed over BlockSize bytes when a block came.
  void* AllocZeroed() override;

  // Owner thread only: hands blocks beyond HighWater back to the pool, then
  // tops the queue up to LowWater with zeroed blocks.
  void Upkeep();

  // Any thread returns a block with FreeQueue().Push(Block).
  TWaitableThreadPointerQueue& FreeQueue() { return FFreeQueue; }
  int32_t LowWater() const { return FLowWater; }
  int32_t HighWater() const { return FHighWater; }

private:
  TWaitableThreadPointerQueue FFreeQueue;
  const int32_t FLowWater;
  const int32_t FHighWater;
};

} // namespace corvalin
