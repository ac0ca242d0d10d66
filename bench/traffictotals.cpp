// The cost of counting one packet between two routing targets, which the
// data plane pays for every packet a tunnel group queues or a tunnel
// delivers: the per-target totals (atomic adds into preallocated slots),
// beside, in the same run, the same counts kept in a std::unordered_map and
// a single relaxed atomic add.
#include "tunnels/targettraffictotals.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace
{

using namespace corvalin;

// Pairs of targets as a router with a few tunnels sees them.
int32_t TargetOf(int64_t I, int64_t Targets)
{
  return int32_t(4 + I % Targets);
}

void BM_TargetTrafficTotals(benchmark::State& State)
{
  const int64_t Targets = State.range(0);
  TTargetTrafficTotals Totals;
  int64_t I = 0;
  for (auto _ : State)
  {
    Totals.CountTraffic(1, TargetOf(I, Targets), 552, 512, 1);
    ++I;
  }
  benchmark::DoNotOptimize(Totals.Totals(1).InPackets);
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_TargetTrafficTotals)->ArgName("targets")->Arg(4)->Arg(1000);

void BM_UnorderedMapBaseline(benchmark::State& State)
{
  struct TCounts
  {
    uint64_t InBytes = 0, OutBytes = 0, InPackets = 0, OutPackets = 0;
  };
  const int64_t Targets = State.range(0);
  std::unordered_map<int32_t, TCounts> Counts;
  int64_t I = 0;
  for (auto _ : State)
  {
    TCounts& From = Counts[1];
    From.InBytes += 512;
    ++From.InPackets;
    TCounts& To = Counts[TargetOf(I, Targets)];
    To.OutBytes += 512;
    ++To.OutPackets;
    ++I;
  }
  benchmark::DoNotOptimize(Counts[1].InPackets);
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_UnorderedMapBaseline)->ArgName("targets")->Arg(4)->Arg(1000);

void BM_AtomicAddBaseline(benchmark::State& State)
{
  std::atomic<uint64_t> Count{0};
  for (auto _ : State)
    Count.fetch_add(512, std::memory_order_relaxed);
  benchmark::DoNotOptimize(Count.load());
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_AtomicAddBaseline);

} // namespace
