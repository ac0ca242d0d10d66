// Packet capture on the routing core thread: the cost of one captured packet
// (a pooled copy queued for the capture thread, taken back and freed at the
// tick) beside the plainest copy there is (malloc, memcpy, free), the same
// with a capture thread that sleeps whenever it has caught up, and the cost
// a packet pays while nothing is captured.
#include "routingcore/packetcapturer.h"
#include "routingcore/packetpools.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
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

// A capturer at work with one listener on target 1 that may hold any number
// of copies.
struct TCaptureRig
{
  explicit TCaptureRig(uint32_t Size) : Packet(SamplePacket(Pools, Size))
  {
    TCaptureSettings settings{};
    settings.MaxPackets = UINT32_MAX;
    settings.MaxPending = TCaptureSettings::MaxPendingLimit;
    Listener = std::make_unique<TCaptureListener>(*Capturer, 1, settings);
    Capturer->Maintain();
  }
  ~TCaptureRig()
  {
    // The capturer goes first, so the listener's end waits for no tick.
    Capturer.reset();
    Listener.reset();
    Pools.FreePacket(Packet, 1);
  }

  TPacketMemoryCacheManagers Pools{0, 0};
  std::unique_ptr<TPacketCapturer> Capturer = std::make_unique<TPacketCapturer>(Pools);
  std::unique_ptr<TCaptureListener> Listener;
  TPacketBuffer* Packet;
};

void BM_CapturePacket(benchmark::State& state)
{
  TCaptureRig rig(uint32_t(state.range(0)));
  int32_t n = 0;
  for (auto _ : state)
  {
    rig.Capturer->CapturePacket(1, *rig.Packet);
    // The capture thread's part, done here every 64 packets, and the tick.
    if (++n == 64)
    {
      while (TPacketBuffer* copy = rig.Listener->PopCaptured(0))
        rig.Listener->ReturnPacket(copy);
      rig.Capturer->Maintain();
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapturePacket)->Arg(64)->Arg(1500);

// The same with a capture thread of its own that sleeps whenever it has
// taken everything: the routing core's side of waking it.
void BM_CaptureToWaitingThread(benchmark::State& state)
{
  TCaptureRig rig(uint32_t(state.range(0)));
  std::atomic<bool> stop{false};
  std::thread capture(
      [&]
      {
        while (!stop.load(std::memory_order_relaxed))
          if (TPacketBuffer* copy = rig.Listener->PopCaptured(10))
            rig.Listener->ReturnPacket(copy);
      });
  int32_t n = 0;
  for (auto _ : state)
  {
    rig.Capturer->CapturePacket(1, *rig.Packet);
    if (++n == 64)
    {
      rig.Capturer->Maintain();
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = double(rig.Listener->Lost());
  stop = true;
  capture.join();
}
BENCHMARK(BM_CaptureToWaitingThread)->Arg(64)->Arg(1500)->UseRealTime();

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
