// LRU caches: a touching lookup of a present key, and the owner's eviction
// pattern (add a new key, drop the oldest past the limit), at 1e3 to 1e6
// entries, for integer and 320-bit keys, beside std::list + std::unordered_map.
// Times are per operation.
#include "foundation/caches.h"

#include "dictionarybaselines.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;
using bench::T320BitKeyEqual;
using bench::T320BitKeyHash;

// Distinct keys from a counter: integers scattered by an odd multiplier,
// 320-bit keys with the counter amid fixed bytes.
template <typename TKey>
TKey KeyOf(uint32_t N);

template <>
int32_t KeyOf<int32_t>(uint32_t N)
{
  return int32_t(N * 2654435761u);
}

template <>
T320BitKey KeyOf<T320BitKey>(uint32_t N)
{
  T320BitKey key;
  std::memset(key.Bytes, 0x5A, sizeof key.Bytes);
  std::memcpy(key.Bytes + 20, &N, sizeof N);
  return key;
}

template <typename TCache>
struct TOurs
{
  TCache Cache;
  template <typename K>
  void Add(const K& Key, void* Value)
  {
    Cache.Add(Key, Value);
  }
  template <typename K>
  void* Touch(const K& Key)
  {
    void* value;
    Cache.TryGetValue(Key, value, true);
    return value;
  }
  void* RemoveOldest() { return Cache.RemoveOldest(); }
  size_t Count() const { return size_t(Cache.Count()); }
};

// The usual standard-library LRU: a list in recency order and a map to its
// iterators.
template <typename TKey>
struct TStd
{
  using TList = std::list<std::pair<TKey, void*>>;
  static constexpr bool Wide = std::is_same_v<TKey, T320BitKey>;
  TList List;
  std::unordered_map<TKey, typename TList::iterator,
                     std::conditional_t<Wide, T320BitKeyHash, std::hash<TKey>>,
                     std::conditional_t<Wide, T320BitKeyEqual, std::equal_to<TKey>>>
      Map;

  void Add(const TKey& Key, void* Value)
  {
    if (Map.find(Key) != Map.end())
      return;
    List.emplace_front(Key, Value);
    Map.emplace(Key, List.begin());
  }
  void* Touch(const TKey& Key)
  {
    auto it = Map.find(Key);
    if (it == Map.end())
      return nullptr;
    List.splice(List.begin(), List, it->second);
    return it->second->second;
  }
  void* RemoveOldest()
  {
    if (List.empty())
      return nullptr;
    void* value = List.back().second;
    Map.erase(List.back().first);
    List.pop_back();
    return value;
  }
  size_t Count() const { return Map.size(); }
};

void* V(uint32_t N)
{
  return reinterpret_cast<void*>(uintptr_t(N) + 1);
}

// Lookups of random present keys, each moving its entry to the head.
template <typename TCache, typename TKey>
void Touch(benchmark::State& state)
{
  const auto count = uint32_t(state.range(0));
  TCache cache;
  for (uint32_t i = 0; i < count; ++i)
    cache.Add(KeyOf<TKey>(i), V(i));
  std::vector<TKey> order;
  std::mt19937 random(1);
  for (uint32_t i = 0; i < 4096; ++i)
    order.push_back(KeyOf<TKey>(random() % count));
  size_t next = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(cache.Touch(order[next]));
    next = (next + 1) & 4095;
  }
}

// At the limit every round adds one new key and evicts the oldest.
template <typename TCache, typename TKey>
void Evict(benchmark::State& state)
{
  const auto limit = size_t(state.range(0));
  TCache cache;
  uint32_t n = 0;
  for (; cache.Count() < limit; ++n)
    cache.Add(KeyOf<TKey>(n), V(n));
  for (auto _ : state)
  {
    cache.Add(KeyOf<TKey>(n), V(n));
    ++n;
    if (cache.Count() > limit)
      benchmark::DoNotOptimize(cache.RemoveOldest());
  }
}

void Sizes(benchmark::internal::Benchmark* b)
{
  b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
}

template <typename TCache, typename TKey>
void Register(const std::string& Label)
{
  const std::string std = "/std::list+unordered_map";
  benchmark::RegisterBenchmark(("Touch/" + Label).c_str(), Touch<TOurs<TCache>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Touch/" + Label + std).c_str(), Touch<TStd<TKey>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Evict/" + Label).c_str(), Evict<TOurs<TCache>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Evict/" + Label + std).c_str(), Evict<TStd<TKey>, TKey>)->Apply(Sizes);
}

const int Registered = []
{
  Register<TIntegerCache, int32_t>("IntegerCache");
  Register<T320BitCache, T320BitKey>("320BitCache");
  return 0;
}();

} // namespace
