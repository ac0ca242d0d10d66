// What every packet of a flow costs before it is routed: building its flow key
// from the headers and looking the flow up among 1e6 flows, in the flow
// table's dictionary, std::unordered_map and absl::flat_hash_map.
#include "dictionarybaselines.h"
#include "foundation/hashdictionaries.h"
#include "routingcore/flowkey.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

constexpr size_t FlowCount = 1000000;
constexpr size_t PacketBytes = 28;

// One IPv4 UDP header pair per flow, each flow different in address or port.
struct TFlows
{
  std::vector<uint8_t> Packets; // FlowCount x PacketBytes
  std::vector<uint32_t> Order;  // a shuffled visiting order
};

const TFlows& Flows()
{
  static const TFlows flows = []
  {
    TFlows f;
    f.Packets.resize(FlowCount * PacketBytes);
    for (size_t i = 0; i < FlowCount; ++i)
    {
      uint8_t* p = &f.Packets[i * PacketBytes];
      p[0] = 0x45;
      p[3] = PacketBytes;
      p[9] = 17;
      p[12] = 10;
      p[13] = uint8_t(i >> 16);
      p[14] = uint8_t(i >> 8);
      p[15] = uint8_t(i);
      p[16] = 192;
      p[17] = 168;
      p[19] = 1;
      p[20] = uint8_t(i >> 8);
      p[21] = uint8_t(i * 7);
      p[23] = 53;
    }
    f.Order.resize(FlowCount);
    for (size_t i = 0; i < FlowCount; ++i)
      f.Order[i] = uint32_t(i);
    std::shuffle(f.Order.begin(), f.Order.end(), std::mt19937(7));
    return f;
  }();
  return flows;
}

T320BitKey KeyOf(const uint8_t* Packet)
{
  TFlowKey k;
  BuildFlowKey(Packet, Packet + 20, k, 0, PacketBytes);
  T320BitKey key;
  std::memcpy(key.Bytes, &k, FlowKeyBytes);
  return key;
}

struct TAbslKeyHash
{
  size_t operator()(const T320BitKey& Key) const
  {
    return absl::Hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(Key.Bytes), FlowKeyBytes));
  }
};

void BM_BuildFlowKey(benchmark::State& state)
{
  const auto& f = Flows();
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(KeyOf(&f.Packets[f.Order[i] * PacketBytes]));
    i = i + 1 == FlowCount ? 0 : i + 1;
  }
}
BENCHMARK(BM_BuildFlowKey);

// Builds the key of the next packet and finds its flow.
template <typename TFind>
void Lookup(benchmark::State& state, TFind Find)
{
  const auto& f = Flows();
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(Find(KeyOf(&f.Packets[f.Order[i] * PacketBytes])));
    i = i + 1 == FlowCount ? 0 : i + 1;
  }
}

void BM_FlowLookup_T320BitDictionary(benchmark::State& state)
{
  const auto& f = Flows();
  T320BitDictionary table;
  for (size_t i = 0; i < FlowCount; ++i)
    table.Add(KeyOf(&f.Packets[i * PacketBytes]), reinterpret_cast<void*>(i + 1));
  Lookup(state,
         [&](const T320BitKey& Key)
         {
           void* v = nullptr;
           table.TryGetValue(Key, v);
           return v;
         });
}
BENCHMARK(BM_FlowLookup_T320BitDictionary);

// Fills a standard-shaped map with every flow and looks flows up in it.
template <typename TMap>
void MapLookup(benchmark::State& state)
{
  const auto& f = Flows();
  TMap table;
  table.reserve(FlowCount);
  for (size_t i = 0; i < FlowCount; ++i)
    table.emplace(KeyOf(&f.Packets[i * PacketBytes]), reinterpret_cast<void*>(i + 1));
  Lookup(state,
         [&](const T320BitKey& Key)
         {
           auto it = table.find(Key);
           return it == table.end() ? nullptr : it->second;
         });
}

void BM_FlowLookup_StdUnorderedMap(benchmark::State& state)
{
  MapLookup<std::unordered_map<T320BitKey, void*, bench::T320BitKeyHash, bench::T320BitKeyEqual>>(state);
}
BENCHMARK(BM_FlowLookup_StdUnorderedMap);

void BM_FlowLookup_AbslFlatHashMap(benchmark::State& state)
{
  MapLookup<absl::flat_hash_map<T320BitKey, void*, TAbslKeyHash, bench::T320BitKeyEqual>>(state);
}
BENCHMARK(BM_FlowLookup_AbslFlatHashMap);

} // namespace
