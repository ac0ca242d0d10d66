// One tick of each channel autotuning algorithm on a busy channel (the rate
// used, room in the congestion window, latency low: the raising and testing
// roads), against a malloc/free pair and an unordered_map lookup. The
// counter "allocs" is the heap allocations per tick: the routing core
// thread must see none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "bonding/autotuningfactory.h"
#include "foundation/monotonicclock.h"
#include "routingcore/channelconnection.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelchannellist.h"

namespace
{
std::atomic<uint64_t> Allocations{0};
}

// The replaced operators pair malloc with free; GCC sees only the
// operator names where they inline and takes the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t Size)
{
  Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(Size == 0 ? 1 : Size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* Pointer) noexcept
{
  std::free(Pointer);
}
void operator delete(void* Pointer, std::size_t) noexcept
{
  std::free(Pointer);
}

using namespace corvalin;

namespace
{

// A clock whose tick moves on by one at every read of the benchmark loop.
class TSteppingClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  int64_t Now = 100000;
};

void RunAlgorithm(benchmark::State& State, int32_t Algorithm)
{
  TTunnelList list;
  list.Loaded();
  auto* tunnel = static_cast<TTunnel*>(list.AddNewItem("hub", true));
  auto* channel = static_cast<TTunnelChannel*>(tunnel->GetTunnelChannelList()->AddNewItem("dsl", true));
  channel->SetStatus(csConnected);
  TSteppingClock clock;
  TAutotuningEnvironment environment;
  environment.Clock = &clock;
  // The daemon's load source: two atomics the sampler publishes.
  environment.CPULoad = &ProcessCPULoadFigures;
  auto tuning = CreateChannelAutotuning(Algorithm, *channel, environment);
  tuning->Reset();
  TChannelConnection connection(nullptr, channel, 0);
  connection.EffectiveCapacityToWAN = 50000;
  connection.RemoteCapacityToWAN = 50000;
  channel->SocketFigures.WindowRate.store(80000);
  channel->SocketFigures.WindowRateAverage.store(80000);
  for (int i = 0; i < 32; ++i)
    channel->SetLatency(20);
  // Warm up: the first ticks may make their records.
  for (int i = 0; i < 200; ++i)
  {
    clock.Now += 100;
    channel->SetCurrentBandwidthToWAN(channel->GetMaxBandwidthToWAN());
    tuning->Process(connection);
  }
  const uint64_t before = Allocations.load();
  uint64_t ticks = 0;
  for (auto _ : State)
  {
    clock.Now += 100;
    channel->SetCurrentBandwidthToWAN(channel->GetMaxBandwidthToWAN());
    tuning->Process(connection);
    ++ticks;
    // Back below the capacity now and then, so that the raising goes on.
    if (ticks % 64 == 0)
      channel->SetMaxBandwidthToWAN(2000);
  }
  State.counters["allocs"] = double(Allocations.load() - before) / double(ticks);
}

} // namespace

static void BM_AutotuningTick_Classic(benchmark::State& State)
{
  RunAlgorithm(State, atClassic);
}
BENCHMARK(BM_AutotuningTick_Classic);

static void BM_AutotuningTick_Passive(benchmark::State& State)
{
  RunAlgorithm(State, atPassive);
}
BENCHMARK(BM_AutotuningTick_Passive);

static void BM_AutotuningTick_Rapid(benchmark::State& State)
{
  RunAlgorithm(State, atRapid);
}
BENCHMARK(BM_AutotuningTick_Rapid);

static void BM_AutotuningTick_Heuristic(benchmark::State& State)
{
  RunAlgorithm(State, atHeuristic);
}
BENCHMARK(BM_AutotuningTick_Heuristic);

static void BM_AutotuningTick_Hybrid(benchmark::State& State)
{
  RunAlgorithm(State, atHybrid);
}
BENCHMARK(BM_AutotuningTick_Hybrid);

static void BM_Baseline_MallocFree64(benchmark::State& State)
{
  for (auto _ : State)
  {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_Baseline_MallocFree64);

static void BM_Baseline_UnorderedMapFind(benchmark::State& State)
{
  std::unordered_map<uint32_t, uint32_t> map;
  for (uint32_t i = 0; i < 1024; ++i)
    map[i * 2654435761u] = i;
  uint32_t key = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(map.find(key * 2654435761u));
    key = (key + 1) & 1023;
  }
}
BENCHMARK(BM_Baseline_UnorderedMapFind);
