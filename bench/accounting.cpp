// The cost the data plane pays per packet for traffic accounting: the
// per-target totals together with the (source, destination) pair's minute
// counters, for 64 targets and 500 pairs visited round-robin (the worst case
// for the pair lookup) and in bursts of one pair (the usual case: a flow's
// packets come together). Beside it, in the same run, the per-target atomic
// add alone (the totals before the pairs were sampled, as
// bench/traffictotals.cpp measures them) and the pair table alone; and the
// accounting thread's minute tick over 500 pairs.
#include "monitoring/vpntrafficaccounting.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/trafficpairsamples.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using namespace corvalin;

constexpr int32_t Targets = 64;
constexpr int32_t Pairs = 500;

struct TPair
{
  int32_t Source;
  int32_t Destination;
};

// 500 different ordered pairs of 64 targets.
std::vector<TPair> MakePairs()
{
  std::vector<TPair> Result;
  for (int32_t K = 0; K < Pairs; ++K)
  {
    const int32_t Source = K % Targets;
    Result.push_back({1 + Source, 1 + (Source + 1 + K / Targets) % Targets});
  }
  return Result;
}

// Round-robin over the pairs, or Burst packets of one pair before the next.
int64_t PairIndex(int64_t Packet, int64_t Burst)
{
  return (Packet / Burst) % Pairs;
}

// The per-target totals alone: four relaxed adds into slots made once.
void BM_PerTargetAtomicAddBaseline(benchmark::State& State)
{
  struct TSlot
  {
    std::atomic<uint64_t> InBytes{0}, OutBytes{0}, InPackets{0}, OutPackets{0};
  };
  auto Slots = std::make_unique<TSlot[]>(TTargetTrafficTotals::TargetSlots);
  const std::vector<TPair> List = MakePairs();
  const int64_t Burst = State.range(0);
  int64_t I = 0;
  for (auto _ : State)
  {
    const TPair& Pair = List[PairIndex(I++, Burst)];
    Slots[Pair.Source].InBytes.fetch_add(512, std::memory_order_relaxed);
    Slots[Pair.Source].InPackets.fetch_add(1, std::memory_order_relaxed);
    Slots[Pair.Destination].OutBytes.fetch_add(512, std::memory_order_relaxed);
    Slots[Pair.Destination].OutPackets.fetch_add(1, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(Slots[1].InPackets.load());
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PerTargetAtomicAddBaseline)->ArgName("burst")->Arg(1)->Arg(16);

void BM_PairTableCount(benchmark::State& State)
{
  TTrafficPairTable Table;
  const std::vector<TPair> List = MakePairs();
  const int64_t Burst = State.range(0);
  int64_t I = 0;
  for (auto _ : State)
  {
    const TPair& Pair = List[PairIndex(I++, Burst)];
    Table.Count(Pair.Source, Pair.Destination, 552, 512);
  }
  benchmark::DoNotOptimize(Table.PairCount());
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PairTableCount)->ArgName("burst")->Arg(1)->Arg(16);

void BM_TrafficAccountingCountTraffic(benchmark::State& State)
{
  TTargetTrafficTotals Totals;
  TVPNTrafficAccounting Accounting(Totals, nullptr, 1000);
  const std::vector<TPair> List = MakePairs();
  const int64_t Burst = State.range(0);
  int64_t I = 0;
  for (auto _ : State)
  {
    const TPair& Pair = List[PairIndex(I++, Burst)];
    Accounting.CountTraffic(Pair.Source, Pair.Destination, 552, 512, 1);
  }
  benchmark::DoNotOptimize(Totals.Totals(1).InPackets);
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_TrafficAccountingCountTraffic)->ArgName("burst")->Arg(1)->Arg(16);

// The accounting thread's minute: 500 pairs' rings shifted under the pair lock.
void BM_MinuteTick500Pairs(benchmark::State& State)
{
  TTargetTrafficTotals Totals;
  TVPNTrafficAccounting Accounting(Totals, nullptr, 1000);
  for (const TPair& Pair : MakePairs())
    Accounting.CountTraffic(Pair.Source, Pair.Destination, 552, 512, 1);
  int32_t Minute = 0;
  for (auto _ : State)
  {
    Accounting.MinuteTick(Minute, 0);
    Minute = (Minute + 1) % 60;
  }
  State.SetItemsProcessed(State.iterations() * Pairs);
}
BENCHMARK(BM_MinuteTick500Pairs)->Unit(benchmark::kMicrosecond);

} // namespace
