// Insert (from empty, through every growth), lookup and remove at 1e3 to 1e6
// keys for integer, text and 320-bit keys, each beside std::unordered_map.
// The counter ns/op is the time per operation (shown with an "s" suffix).
#include "foundation/hashdictionaries.h"

#include "dictionarybaselines.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{

using namespace corvalin;
using bench::T320BitKeyEqual;
using bench::T320BitKeyHash;

// Declared without a body: a key type that has no specialisation fails to build instead of getting
// a meaningless key.
template <typename TKey>
TKey RandomKey(std::mt19937_64& random);

template <>
int32_t RandomKey<int32_t>(std::mt19937_64& random)
{
  return int32_t(random());
}

// 8 to 31 letters, as host and interface names run.
template <>
std::string RandomKey<std::string>(std::mt19937_64& random)
{
  std::string key(8 + random() % 24, ' ');
  for (char& c : key)
    c = char('a' + random() % 26);
  return key;
}

template <>
T320BitKey RandomKey<T320BitKey>(std::mt19937_64& random)
{
  T320BitKey key;
  // Each step copies a whole 8-byte word, so the array length must be a multiple of 8 or the last
  // copy would run past its end.
  for (size_t i = 0; i < sizeof key.Bytes; i += 8)
  {
    const uint64_t word = random();
    std::memcpy(key.Bytes + i, &word, 8);
  }
  return key;
}

// Distinct random keys in insertion order, and the same keys shuffled for the
// lookups and removals.
template <typename TKey>
struct TKeySet
{
  std::vector<TKey> Keys;
  std::vector<TKey> Shuffled;
};

// Built once for each key type and count, then reused. The seed is the count, so both kinds of
// table work on the same keys in the same order. The returned reference stays valid when further
// counts are added, since std::unordered_map does not move its elements on a rehash.
template <typename TKey>
const TKeySet<TKey>& Keys(size_t Count)
{
  static std::unordered_map<size_t, TKeySet<TKey>> sets;
  auto& set = sets[Count];
  if (set.Keys.empty())
  {
    std::mt19937_64 random(Count);
    std::unordered_set<std::string> seen;
    while (set.Keys.size() < Count)
    {
      const TKey key = RandomKey<TKey>(random);
      // Duplicates are recognised by bytes: the characters of a text key, the raw object for the
      // others. A key type with padding would break this, as equal keys could then differ in
      // unused bytes.
      std::string bytes;
      if constexpr (std::is_same_v<TKey, std::string>)
        bytes = key;
      else
        bytes.assign(reinterpret_cast<const char*>(&key), sizeof key);
      // A repeat is dropped and the loop draws again until Count distinct keys exist. With a
      // million 32-bit integers, around a hundred repeats are to be expected.
      if (seen.insert(bytes).second)
        set.Keys.push_back(key);
    }
    set.Shuffled = set.Keys;
    std::shuffle(set.Shuffled.begin(), set.Shuffled.end(), random);
  }
  return set;
}

// One face for both kinds of table.
template <typename TDictionary>
struct TOurs
{
  TDictionary Table;
  template <typename K>
  void Insert(const K& Key, void* Value)
  {
    Table.Add(Key, Value);
  }
  template <typename K>
  void* Find(const K& Key)
  {
    void* value;
    Table.TryGetValue(Key, value);
    return value;
  }
  template <typename K>
  void Erase(const K& Key)
  {
    Table.Remove(Key);
  }
};

template <typename TKey>
struct TStd
{
  // Only the 320-bit key takes the shared CRC hash and byte comparison; integer and text keys use
  // the standard library's own.
  static constexpr bool Wide = std::is_same_v<TKey, T320BitKey>;
  std::unordered_map<TKey, void*, std::conditional_t<Wide, T320BitKeyHash, std::hash<TKey>>,
                     std::conditional_t<Wide, T320BitKeyEqual, std::equal_to<TKey>>>
      Table;
  // emplace would keep the old value for a key already present; the key sets hold no duplicates,
  // so each call inserts.
  void Insert(const TKey& Key, void* Value) { Table.emplace(Key, Value); }
  void* Find(const TKey& Key)
  {
    auto it = Table.find(Key);
    return it == Table.end() ? nullptr : it->second;
  }
  void Erase(const TKey& Key) { Table.erase(Key); }
};

void PerOperation(benchmark::State& state)
{
  // The library multiplies the value by the iterations, divides by the time and inverts the
  // result. For 1000 keys handled in 20 microseconds, 1e-6 over 20e-6 is 0.05, which inverts to 20
  // ns per operation.
  state.counters["ns/op"] =
      benchmark::Counter(double(state.range(0)) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each value is the address of its key in the vector, so it is never null and a null from Find
// means a missing key. The vector must stay in place while the table is used.
template <typename TTable, typename TKey>
std::unique_ptr<TTable> Filled(const std::vector<TKey>& Keys)
{
  auto table = std::make_unique<TTable>();
  for (const auto& key : Keys)
    table->Insert(key, const_cast<TKey*>(&key));
  return table;
}

// From an empty table, so every growth is inside the figure.
template <typename TTable, typename TKey>
void Insert(benchmark::State& state)
{
  const auto& keys = Keys<TKey>(size_t(state.range(0)));
  for (auto _ : state)
  {
    auto table = Filled<TTable>(keys.Keys);
    benchmark::DoNotOptimize(table.get());
    // Freeing the table is not part of an insert, so it happens with the clock stopped.
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  PerOperation(state);
}

template <typename TTable, typename TKey>
void Lookup(benchmark::State& state)
{
  const auto& keys = Keys<TKey>(size_t(state.range(0)));
  const auto table = Filled<TTable>(keys.Keys);
  // An untimed pass proves that each key can be found, so the figure cannot come from a table that
  // fails its lookups.
  for (const auto& key : keys.Shuffled)
    if (table->Find(key) == nullptr)
    {
      state.SkipWithError("a key went missing");
      return;
    }
  for (auto _ : state)
    for (const auto& key : keys.Shuffled)
      benchmark::DoNotOptimize(table->Find(key));
  PerOperation(state);
}

template <typename TTable, typename TKey>
void Remove(benchmark::State& state)
{
  const auto& keys = Keys<TKey>(size_t(state.range(0)));
  for (auto _ : state)
  {
    // The removals empty the table, so each iteration needs a full one, built with the clock
    // stopped.
    state.PauseTiming();
    auto table = Filled<TTable>(keys.Keys);
    state.ResumeTiming();
    for (const auto& key : keys.Shuffled)
      table->Erase(key);
    benchmark::DoNotOptimize(table.get());
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  PerOperation(state);
}

void Sizes(benchmark::internal::Benchmark* b)
{
  b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

template <typename TDictionary, typename TKey>
void Register(const std::string& Label)
{
  // Each table is registered directly before its standard counterpart, so the two figures appear
  // next to each other.
  const std::string std = "/std::unordered_map";
  benchmark::RegisterBenchmark(("Insert/" + Label).c_str(), Insert<TOurs<TDictionary>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Insert/" + Label + std).c_str(), Insert<TStd<TKey>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Lookup/" + Label).c_str(), Lookup<TOurs<TDictionary>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Lookup/" + Label + std).c_str(), Lookup<TStd<TKey>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Remove/" + Label).c_str(), Remove<TOurs<TDictionary>, TKey>)->Apply(Sizes);
  benchmark::RegisterBenchmark(("Remove/" + Label + std).c_str(), Remove<TStd<TKey>, TKey>)->Apply(Sizes);
}

// Initialising this constant registers the benchmarks before main runs; the value itself carries
// nothing.
const int Registered = []
{
  Register<TIntegerDictionary, int32_t>("Integer");
  Register<TAnsiStringDictionary, std::string>("AnsiString");
  Register<T320BitDictionary, T320BitKey>("320Bit");
  return 0;
}();

} // namespace
