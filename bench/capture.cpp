// Packet capture on the routing core thread: the cost of one captured packet
// (a pooled copy queued for the capture thread, taken back and freed at the
// tick) beside the plainest copy there is (malloc, memcpy, free), and the
// cost a packet pays while nothing is captured.
#include "routingcore/packetcapturer.h"
#include "routingcore/packetpools.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using namespace corvalin;

TPacketBuffer* SamplePacket(TPacketMemoryCacheManagers& Pools, uint32_t Size)
{
  TPacketBuffer* p = Pools.AllocPacket(Size, 1);
  p->L3 = p->Data() + 28;
  p->Size = Size;
  std::memset(p->L3, 0x45, Size);
  return p;
}

void BM_CapturePacket(benchmark::State& state)
{
  TPacketMemoryCacheManagers pools(0, 0);
  auto capturer = std::make_unique<TPacketCapturer>(pools);
  TCaptureSettings settings{};
  settings.MaxPackets = UINT32_MAX;
  settings.MaxPending = TCaptureSettings::MaxPendingLimit;
  TPacketBuffer* packet = SamplePacket(pools, uint32_t(state.range(0)));
  auto listener = std::make_unique<TCaptureListener>(*capturer, 1, settings);
  capturer->Maintain();
  int32_t n = 0;
  for (auto _ : state)
  {
    capturer->CapturePacket(1, *packet);
    // The capture thread's part, done here every 64 packets, and the tick.
    if (++n == 64)
    {
      while (TPacketBuffer* copy = listener->PopCaptured(0))
        listener->ReturnPacket(copy);
      capturer->Maintain();
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The capturer goes first, so the listener's end waits for no tick.
  capturer.reset();
  listener.reset();
  pools.FreePacket(packet, 1);
}
BENCHMARK(BM_CapturePacket)->Arg(64)->Arg(1500);

void BM_MallocCopyFree(benchmark::State& state)
{
  const size_t size = size_t(state.range(0));
  std::vector<uint8_t> source(size, 0x45);
  for (auto _ : state)
  {
    void* p = std::malloc(size + PacketHeaderRoom);
    std::memcpy(p, source.data(), size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocCopyFree)->Arg(64)->Arg(1500);

void BM_NoCaptureRunning(benchmark::State& state)
{
  TPacketMemoryCacheManagers pools(0, 0);
  TPacketCapturer capturer(pools);
  TPacketBuffer* packet = SamplePacket(pools, 64);
  for (auto _ : state)
  {
    if (capturer.Active())
      capturer.CapturePacket(1, *packet);
    benchmark::ClobberMemory();
  }
  pools.FreePacket(packet, 1);
}
BENCHMARK(BM_NoCaptureRunning);

} // namespace

BENCHMARK_MAIN();
