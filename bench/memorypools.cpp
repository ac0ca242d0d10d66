// Block pools against the heap: single-threaded alloc/release, and blocks
// drawn and returned by several threads through TThreadMemoryCacheManager.
#include "foundation/memorycachemanager.h"
#include "foundation/threadmemorycachemanager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace corvalin;

void BM_PoolAllocRelease(benchmark::State& state)
{
  TMemoryCacheManager pool(uint32_t(state.range(0)), 64);
  for (auto _ : state)
  {
    void* b = pool.Alloc();
    benchmark::DoNotOptimize(b);
    pool.Release(b);
  }
}
BENCHMARK(BM_PoolAllocRelease)->Arg(64)->Arg(1500);

void BM_MallocFree(benchmark::State& state)
{
  for (auto _ : state)
  {
    void* b = std::malloc(size_t(state.range(0)));
    benchmark::DoNotOptimize(b);
    std::free(b);
  }
}
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1500);

// 1000 blocks held at once, then all given back: the pattern of a burst.
void BM_PoolBurst1000(benchmark::State& state)
{
  TMemoryCacheManager pool(uint32_t(state.range(0)), 64);
  std::vector<void*> blocks(1000);
  for (auto _ : state)
  {
    for (auto& b : blocks)
      b = pool.Alloc();
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks)
      pool.Release(b);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_PoolBurst1000)->Arg(64)->Arg(1500);

void BM_MallocBurst1000(benchmark::State& state)
{
  std::vector<void*> blocks(1000);
  for (auto _ : state)
  {
    for (auto& b : blocks)
      b = std::malloc(size_t(state.range(0)));
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks)
      std::free(b);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_MallocBurst1000)->Arg(64)->Arg(1500);

// Several threads take a block and give it back through the pool's queue
// while an owner thread keeps the queue between its water marks, the way an
// owner does it: now and then, not in a tight loop.
struct TSharedPool
{
  TThreadMemoryCacheManager Pool{256, 64, 1024, 4096};
  std::atomic<bool> Stop{false};
  std::thread Owner{[this]
                    {
                      while (!Stop.load(std::memory_order_relaxed))
                      {
                        Pool.Upkeep();
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                      }
                    }};
  ~TSharedPool()
  {
    Stop = true;
    Owner.join();
  }
};

std::unique_ptr<TSharedPool> Shared;

void BM_ThreadPoolAllocRelease(benchmark::State& state)
{
  if (state.thread_index() == 0)
    Shared = std::make_unique<TSharedPool>();
  for (auto _ : state)
  {
    void* b = Shared->Pool.Alloc();
    benchmark::DoNotOptimize(b);
    Shared->Pool.FreeQueue().Push(b);
  }
  if (state.thread_index() == 0)
    Shared.reset();
}
BENCHMARK(BM_ThreadPoolAllocRelease)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_ThreadMallocFree(benchmark::State& state)
{
  for (auto _ : state)
  {
    void* b = std::malloc(256);
    benchmark::DoNotOptimize(b);
    std::free(b);
  }
}
BENCHMARK(BM_ThreadMallocFree)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Blocks allocated on one thread and released on another: what a producer
// handing records to a consumer costs. Arg 0 pool, 1 heap.
void BM_CrossThreadHandOver(benchmark::State& state)
{
  const bool heap = state.range(0) == 1;
  TThreadMemoryCacheManager pool(256, 64, 256, 1024);
  TWaitableThreadPointerQueue handOver(1024);
  std::atomic<bool> stop{false};
  std::thread consumer(
      [&]
      {
        while (!stop.load(std::memory_order_relaxed))
        {
          while (void* b = handOver.PopWait(1))
          {
            if (heap)
              std::free(b);
            else
              pool.FreeQueue().Push(b);
          }
        }
      });
  int64_t n = 0;
  for (auto _ : state)
  {
    void* b = heap ? std::malloc(256) : pool.Alloc();
    handOver.Push(b);
    if (!heap && (++n & 63) == 0)
      pool.Upkeep(); // the producer owns the pool here
  }
  stop = true;
  consumer.join();
  while (void* b = handOver.Pop())
    heap ? std::free(b) : pool.FreeQueue().Push(b);
}
BENCHMARK(BM_CrossThreadHandOver)->Arg(0)->Arg(1)->UseRealTime();

} // namespace
