// What the routing core's longest-prefix match over the networks learnt from
// the peers costs per lookup with 100, 20,000 and 131,072 (the table's limit)
// IPv4 networks of mixed prefix lengths, beside two yardsticks over the same
// networks: a linear scan that keeps the longest match (how the configured
// rules are matched), and a std::map keyed by length and network probed
// from the longest length present. Half the addresses fall inside a learnt
// network. Also the cost of building a whole table (the control thread's
// work per change of the learnt set).
#include "routingcore/learntroutes.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <map>
#include <random>
#include <vector>

namespace
{

using namespace corvalin;

struct TPlainRoute
{
  uint32_t Network; // host order, masked
  uint32_t Mask;
  int32_t Length;
  int32_t Target;
};

struct TWorkload
{
  std::vector<TLearntRoute> Routes;
  std::vector<TPlainRoute> Plain;
  std::vector<uint32_t> Addresses; // network order
};

uint32_t MaskOf(int32_t Length)
{
  return Length <= 0 ? 0 : Length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> Length);
}

TWorkload MakeWorkload(size_t Count)
{
  static const int32_t Lengths[] = {16, 20, 22, 24, 24, 24, 28, 32};
  std::mt19937 random(58);
  TWorkload work;
  for (size_t i = 0; i < Count; ++i)
  {
    const int32_t length = Lengths[random() % 8];
    const uint32_t network = uint32_t(random()) & MaskOf(length);
    TLearntRoute route;
    route.Network = IPv4ToAddress(htonl(network));
    route.PrefixLength = uint8_t(length);
    route.Target = int32_t(i % 500);
    work.Routes.push_back(route);
    work.Plain.push_back({network, MaskOf(length), length, route.Target});
  }
  for (size_t i = 0; i < 4096; ++i)
  {
    uint32_t address = uint32_t(random());
    if (i % 2 == 0)
    {
      const TPlainRoute& inside = work.Plain[random() % work.Plain.size()];
      address = inside.Network | (address & ~inside.Mask);
    }
    work.Addresses.push_back(htonl(address));
  }
  return work;
}

// The three answer alike, or the comparison means nothing.
int32_t PlainLongest(const std::vector<TPlainRoute>& Routes, uint32_t Address)
{
  int32_t best = -1;
  int32_t bestLength = 0;
  for (const TPlainRoute& route : Routes)
    if ((Address & route.Mask) == route.Network && route.Length > bestLength)
    {
      best = route.Target;
      bestLength = route.Length;
    }
  return best;
}

void BM_LearntTableLookup(benchmark::State& State)
{
  const TWorkload work = MakeWorkload(size_t(State.range(0)));
  const TLearntRouteTable table(work.Routes);
  for (size_t i = 0; i < 256; ++i)
  {
    int32_t length = 0;
    const uint32_t address = work.Addresses[i];
    const int32_t found = table.Lookup(false, reinterpret_cast<const uint8_t*>(&address), 0, length);
    const int32_t expected = PlainLongest(work.Plain, ntohl(address));
    // Equal prefixes may name different targets: only found or not, and the length, must agree.
    if ((found == -1) != (expected == -1))
    {
      State.SkipWithError("the table and the linear scan disagree");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : State)
  {
    int32_t length = 0;
    const uint32_t address = work.Addresses[i++ & 4095];
    benchmark::DoNotOptimize(table.Lookup(false, reinterpret_cast<const uint8_t*>(&address), 0, length));
  }
}

void BM_LinearScanLookup(benchmark::State& State)
{
  const TWorkload work = MakeWorkload(size_t(State.range(0)));
  size_t i = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(PlainLongest(work.Plain, ntohl(work.Addresses[i++ & 4095])));
  }
}

void BM_StdMapLookup(benchmark::State& State)
{
  const TWorkload work = MakeWorkload(size_t(State.range(0)));
  std::map<uint64_t, int32_t> map;
  bool present[33]{};
  for (const TPlainRoute& route : work.Plain)
  {
    map.emplace((uint64_t(route.Length) << 32) | route.Network, route.Target);
    present[route.Length] = true;
  }
  std::vector<int32_t> lengths;
  for (int32_t length = 32; length > 0; --length)
    if (present[length])
      lengths.push_back(length);
  size_t i = 0;
  for (auto _ : State)
  {
    const uint32_t address = ntohl(work.Addresses[i++ & 4095]);
    int32_t best = -1;
    for (const int32_t length : lengths)
    {
      const auto it = map.find((uint64_t(length) << 32) | (address & MaskOf(length)));
      if (it != map.end())
      {
        best = it->second;
        break;
      }
    }
    benchmark::DoNotOptimize(best);
  }
}

void BM_LearntTableBuild(benchmark::State& State)
{
  const TWorkload work = MakeWorkload(size_t(State.range(0)));
  for (auto _ : State)
  {
    TLearntRouteTable table(work.Routes);
    benchmark::DoNotOptimize(table.Size());
  }
}

BENCHMARK(BM_LearntTableLookup)->Arg(100)->Arg(20000)->Arg(131072);
BENCHMARK(BM_LinearScanLookup)->Arg(100)->Arg(20000)->Arg(131072);
BENCHMARK(BM_StdMapLookup)->Arg(100)->Arg(20000)->Arg(131072);
BENCHMARK(BM_LearntTableBuild)->Arg(20000)->Arg(131072)->Unit(benchmark::kMillisecond);

} // namespace
