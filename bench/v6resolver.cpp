// The LAN's IPv6 next-hop lookup on the routing core thread: a neighbour the
// resolver knows answers from its per-interface LRU cache. Baseline: the
// same number of 16-byte keys in std::unordered_map.
#include "foundation/crc32c.h"
#include "foundation/processorfeatures.h"
#include "routingcore/v6routeresolver.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

// Overriding SendFrame with an empty body drops every frame the resolver would send, so the
// benchmark needs no network behind it.
class TQuietResolver : public TV6RouteResolver
{
public:
  using TV6RouteResolver::TV6RouteResolver;

protected:
  void SendFrame(uint16_t, const uint8_t*, uint32_t) override {}
};

TIPv4orV6Address Host(int32_t I)
{
  TIPv4orV6Address a{};
  a.Bytes[0] = 0x20;
  a.Bytes[1] = 0x01;
  a.Bytes[2] = 0x0D;
  a.Bytes[3] = 0xB8;
  std::memcpy(a.Bytes + 12, &I, 4);
  return a;
}

void BM_ResolveKnownNeighbour(benchmark::State& state)
{
  const int32_t count = int32_t(state.range(0));
  // Declared before the resolver, which holds its address, so it is destroyed after it. Nothing
  // advances it during the run.
  std::atomic<uint32_t> tick{1000};
  TQuietResolver resolver(&tick);
  TIPv4orV6Address mask{};
  // A /64 mask. Host() varies only bytes 12 to 15, so every address it builds matches the route.
  std::memset(mask.Bytes, 0xFF, 8);
  resolver.AddInterface(0, Host(1), TMACAddress{{2, 0, 0, 0, 0, 1}});
  resolver.AddRoute(0, Host(0), mask, TIPv4orV6Address{}, false);
  resolver.MarkChanged();
  resolver.TimerTick();
  std::vector<TIPv4orV6Address> hosts;
  for (int32_t i = 0; i < count; ++i)
  {
    // Starting at 2 skips Host(0), the route's prefix, and Host(1), the interface's own address.
    hosts.push_back(Host(i + 2));
    // The last MAC byte wraps at 256, so with 4096 neighbours 16 share each MAC, while their IPv6
    // addresses stay distinct.
    resolver.UpdateNeighbour(0, hosts.back(), TMACAddress{{2, 0, 0, 0, 1, uint8_t(i)}});
  }
  TMACAddress mac;
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(resolver.ResolveIP(0, hosts[i], mac));
    i = i + 1 == hosts.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveKnownNeighbour)->Arg(64)->Arg(4096);

struct TKey
{
  std::array<uint8_t, 16> Bytes;
  bool operator==(const TKey&) const = default;
};
struct TKeyHash
{
  // The multiplier is odd, so multiplying modulo 2^64 adds no collisions to those of the CRC.
  size_t operator()(const TKey& Key) const { return CRC32C(0, Key.Bytes.data(), 16) * 0x9E3779B97F4A7C15ull; }
};

void BM_BaselineUnorderedMap(benchmark::State& state)
{
  DetectProcessorFeatures();
  const int32_t count = int32_t(state.range(0));
  std::unordered_map<TKey, TMACAddress, TKeyHash> map;
  std::vector<TKey> keys;
  for (int32_t i = 0; i < count; ++i)
  {
    TKey key;
    std::memcpy(key.Bytes.data(), Host(i + 2).Bytes, 16);
    keys.push_back(key);
    map[key] = TMACAddress{{2, 0, 0, 0, 1, uint8_t(i)}};
  }
  size_t i = 0;
  for (auto _ : state)
  {
    // Every key was inserted above, so each lookup is a hit.
    auto found = map.find(keys[i]);
    benchmark::DoNotOptimize(found);
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineUnorderedMap)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
