// Packet pools against the heap: one thread allocating and releasing a
// packet, and packets drawn from a spare reserve on one thread and given back
// on another (the road bulk bonding takes), each beside malloc/free.
#include "routingcore/packetpools.h"
#include "foundation/threadqueues.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{

using namespace corvalin;

void BM_PacketPoolAllocFree(benchmark::State& state)
{
  TPacketMemoryCacheManagers pools(0, 0);
  const uint32_t size = uint32_t(state.range(0));
  for (auto _ : state)
  {
    TPacketBuffer* p = pools.AllocPacket(size, 1);
    benchmark::DoNotOptimize(p);
    pools.FreePacket(p, 1);
  }
}
BENCHMARK(BM_PacketPoolAllocFree)->Arg(40)->Arg(1500)->Arg(9000);

void BM_MallocFree(benchmark::State& state)
{
  const size_t size = size_t(state.range(0)) + PacketHeaderRoom;
  for (auto _ : state)
  {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(40)->Arg(1500)->Arg(9000);

// A second thread takes every block that this thread hands over through a
// locked queue and gives it back its own way.
template <typename TTake, typename TGive>
void CrossThread(benchmark::State& state, TTake Take, TGive Give)
{
  TLockedThreadPointerQueue handOver(1024);
  std::atomic<bool> stop{false};
  std::thread consumer(
      [&]
      {
        for (;;)
        {
          void* p = handOver.Pop();
          if (p != nullptr)
            Give(p);
          else if (stop.load(std::memory_order_acquire))
            break;
        }
      });
  for (auto _ : state)
  {
    void* p = Take();
    while (p == nullptr)
      p = Take();
    handOver.Push(p);
  }
  stop.store(true, std::memory_order_release);
  consumer.join();
}

void BM_PacketReserveAcrossThreads(benchmark::State& state)
{
  TPacketMemoryCacheManagers pools(4096, 4096);
  CrossThread(
      state, [&] { return static_cast<void*>(pools.WaitForEmptyPacket(1500, 0)); },
      [&](void* p)
      {
        auto* packet = static_cast<TPacketBuffer*>(p);
        packet->Flags = pfSpareReserve;
        pools.FreePacket(packet, 10);
      });
}
BENCHMARK(BM_PacketReserveAcrossThreads)->UseRealTime();

void BM_MallocFreeAcrossThreads(benchmark::State& state)
{
  CrossThread(
      state, [] { return std::malloc(1500 + PacketHeaderRoom); }, [](void* p) { std::free(p); });
}
BENCHMARK(BM_MallocFreeAcrossThreads)->UseRealTime();

} // namespace
