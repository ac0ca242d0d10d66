// The flow table on the packet path: lookup hit and miss at 1e5 and 1e6 flows,
// a new flow added while an old one goes (insert/erase at a steady count),
// and bytes of memory per flow, beside std::unordered_map and
// absl::flat_hash_map on the same 40-byte keys and the foundation's
// T320BitDictionary. Keys look like IPv4 flows (twelve zero bytes in each
// address, random addresses and ports), looked up in random order.
//
// Counters: bytes_per_flow (allocated bytes / flows, allocator-counted for the
// baselines, pool chunks plus index slots for the flow table).
#include "bonding/packetflowmanager.h"
#include "foundation/hashdictionaries.h"
#include "foundation/randomtoken.h"

#include "dictionarybaselines.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

// Each benchmark fills its container from the cached key set of its size before the timed loop,
// then walks a shuffled index list or, for churn, a ring of keys. Baselines see a flow key as 40
// raw bytes, while the flow table takes the key by reference and can leave a hint in it. The flow
// table's clock is FixedTick, which stands still inside the timed loops. A global byte counter,
// fed by the allocator of the standard and Abseil maps, gives their memory per flow.
struct TKey40
{
  uint8_t Bytes[40];
  bool operator==(const TKey40& O) const { return std::memcmp(Bytes, O.Bytes, 40) == 0; }
  template <typename H>
  friend H AbslHashValue(H State, const TKey40& K)
  {
    return H::combine_contiguous(std::move(State), K.Bytes, 40);
  }
};

struct TKey40StdHash
{
  // The multiplier is odd, so different CRC values keep different 64-bit products: it adds no
  // collisions while it spreads the CRC into the upper bits.
  size_t operator()(const TKey40& K) const { return CRC32C(0, K.Bytes, 40) * 0x9E3779B97F4A7C15ull; }
};

// Counts what a container allocates.
inline int64_t AllocatedBytes = 0;
// Containers rebind the allocator to their own node or slot types, so the total sits in one global
// and every instantiation adds to the same AllocatedBytes.
template <typename T>
struct TCountingAllocator
{
  using value_type = T;
  TCountingAllocator() = default;
  template <typename U>
  TCountingAllocator(const TCountingAllocator<U>&)
  {
  }
  T* allocate(size_t N)
  {
    // Counts the bytes asked for, so the heap's own overhead per block is not in the figure.
    AllocatedBytes += int64_t(N * sizeof(T));
    return static_cast<T*>(::operator new(N * sizeof(T)));
  }
  void deallocate(T* P, size_t N)
  {
    AllocatedBytes -= int64_t(N * sizeof(T));
    ::operator delete(P);
  }
  template <typename U>
  bool operator==(const TCountingAllocator<U>&) const
  {
    return true;
  }
};

struct TKeys
{
  std::vector<TFlowKey> Present;
  std::vector<TFlowKey> Absent;
  std::vector<uint32_t> Order; // random lookup order
};

// One draw gives both addresses and a second the rest: bit 0 the protocol, bits 8 to 23 the source
// port, bits 24 to 39 the destination port. With b = 0x1234567801 the protocol is 6, the source
// port 0x5678 and the destination port 0x1234.
TFlowKey RandomFlowKey(std::mt19937_64& Random)
{
  TFlowKey key{};
  const uint64_t a = Random(), b = Random();
  std::memcpy(key.SourceAddress + 12, &a, 4);
  std::memcpy(key.DestinationAddress + 12, reinterpret_cast<const uint8_t*>(&a) + 4, 4);
  key.Family = 4;
  key.Protocol = (b & 1) ? 6 : 17;
  key.SourcePort = uint16_t(b >> 8);
  key.DestinationPort = uint16_t(b >> 24);
  return key;
}

// A set is made once per size and kept. The returned reference stays valid when other sizes are
// added, since unordered_map does not move its elements.
const TKeys& Keys(size_t Count)
{
  static std::unordered_map<size_t, TKeys> sets;
  TKeys& set = sets[Count];
  if (set.Present.empty())
  {
    // Seeding with the count gives every container the same keys at the same size.
    std::mt19937_64 random(Count);
    for (size_t i = 0; i < Count; ++i)
      set.Present.push_back(RandomFlowKey(random));
    // The generator runs on from the present keys; starting it again with the same seed would
    // repeat them.
    for (size_t i = 0; i < Count; ++i)
      set.Absent.push_back(RandomFlowKey(random)); // 2^64 space: collisions negligible
    set.Order.resize(Count);
    for (size_t i = 0; i < Count; ++i)
      set.Order[i] = uint32_t(i);
    std::shuffle(set.Order.begin(), set.Order.end(), random);
  }
  return set;
}

TKey40 AsKey40(const TFlowKey& K)
{
  TKey40 k;
  std::memcpy(k.Bytes, &K, 40);
  return k;
}

// Wraps with a compare instead of a division, so the loop adds little to the lookup it times.
// Order must not be empty, and its entries must be valid indexes into Source.
template <typename TLookup>
void RunLookups(benchmark::State& State, const std::vector<TFlowKey>& Source,
                const std::vector<uint32_t>& Order, TLookup&& Lookup)
{
  size_t i = 0;
  const size_t n = Order.size();
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(Lookup(Source[Order[i]]));
    if (++i == n)
      i = 0;
  }
}

using TStdMap = std::unordered_map<TKey40, void*, TKey40StdHash, std::equal_to<TKey40>,
                                   TCountingAllocator<std::pair<const TKey40, void*>>>;
using TAbslMap = absl::flat_hash_map<TKey40, void*, absl::Hash<TKey40>, std::equal_to<TKey40>,
                                     TCountingAllocator<std::pair<const TKey40, void*>>>;

std::atomic<uint32_t> FixedTick{1000};

struct TFilledTable
{
  TPacketFlowManager Manager{nullptr, &FixedTick};
  explicit TFilledTable(const TKeys& Keys)
  {
    for (const TFlowKey& key : Keys.Present)
    {
      // The key goes in before AddFlow, which is handed nothing but the record. The two links are
      // cleared here, so nothing depends on what AllocFlowRecord left in them.
      TPacketFlow* flow = Manager.AllocFlowRecord();
      flow->Key = key;
      flow->ReverseFlow = nullptr;
      flow->Group = nullptr;
      Manager.AddFlow(flow);
    }
  }
};

// Builds a new table outside the timed loop. With InTable the shared tick moves on before
// ExpireFlows runs and is not set back, so later tables start from the higher value.
void BM_FlowTable(benchmark::State& State, bool Hit, bool InTable)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  TFilledTable table(keys);
  if (InTable)
  {
    // Every flow quiet for 1.1 s: all in the main table, not the recent cache.
    FixedTick += TPacketFlowManager::RecentTicks;
    table.Manager.ExpireFlows();
  }
  std::vector<TFlowKey> probe = Hit ? keys.Present : keys.Absent;
  // The lambda copies the key because a lookup may write its hint into it; without the copy, a
  // second walk through Order would measure hinted lookups. The copy is part of the time.
  RunLookups(State, probe, keys.Order,
             [&](const TFlowKey& K)
             {
               TFlowKey packet = K; // a fresh packet: no hint yet
               return table.Manager.FindFlowByKey(packet, false);
             });
  State.counters["bytes_per_flow"] = double(table.Manager.MemoryBytes()) / double(keys.Present.size());
  State.counters["flows"] = double(keys.Present.size());
}

// A packet that carries its hint: one slot read and a key compare.
void BM_FlowTableHitWithHint(benchmark::State& State)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  TFilledTable table(keys);
  std::vector<TFlowKey> packets = keys.Present;
  // This untimed pass leaves the hints in the packets; the timed loop passes the same objects by
  // reference, so the hints are still there.
  for (TFlowKey& p : packets)
    table.Manager.FindFlowByKey(p, false);
  size_t i = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(table.Manager.FindFlowByKey(packets[keys.Order[i]], false));
    if (++i == packets.size())
      i = 0;
  }
}

// A ring batch of 16 packets: every key is prefetched before the batch is
// looked up, as the routing core does with the frames of one ring pass.
void BM_FlowTableHitBatchPrefetch(benchmark::State& State)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  TFilledTable table(keys);
  constexpr size_t batch = 16;
  TFlowKey packets[batch];
  size_t i = 0;
  for (auto _ : State)
  {
    for (size_t b = 0; b < batch; ++b)
    {
      packets[b] = keys.Present[keys.Order[(i + b) % keys.Order.size()]];
      table.Manager.Prefetch(packets[b]);
    }
    for (size_t b = 0; b < batch; ++b)
      benchmark::DoNotOptimize(table.Manager.FindFlowByKey(packets[b], false));
    i = (i + batch) % keys.Order.size();
  }
  State.SetItemsProcessed(State.iterations() * batch);
  // Rate and invert together turn the count into seconds per lookup: 160 lookups in 8 microseconds
  // show as 50 ns.
  State.counters["ns_per_lookup"] = benchmark::Counter(
      double(State.iterations() * batch), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same batches of 16 as in the prefetching benchmark, but the first loop only copies keys and
// the second does the finds.
void BM_AbslBatch(benchmark::State& State)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  TAbslMap map;
  for (size_t k = 0; k < keys.Present.size(); ++k)
    map.emplace(AsKey40(keys.Present[k]), reinterpret_cast<void*>(k + 1));
  constexpr size_t batch = 16;
  TKey40 packets[batch];
  size_t i = 0;
  for (auto _ : State)
  {
    for (size_t b = 0; b < batch; ++b)
      packets[b] = AsKey40(keys.Present[keys.Order[(i + b) % keys.Order.size()]]);
    for (size_t b = 0; b < batch; ++b)
      benchmark::DoNotOptimize(map.find(packets[b]));
    i = (i + batch) % keys.Order.size();
  }
  State.SetItemsProcessed(State.iterations() * batch);
  State.counters["ns_per_lookup"] = benchmark::Counter(
      double(State.iterations() * batch), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Steady churn: each iteration adds a new flow and lets the oldest go, so the
// count stays at the size. The keys walk a ring of twice the size (present,
// then absent keys), so every added key is one absent from the table.
std::vector<TFlowKey> ChurnRing(const TKeys& Keys)
{
  std::vector<TFlowKey> ring = Keys.Present;
  ring.insert(ring.end(), Keys.Absent.begin(), Keys.Absent.end());
  return ring;
}

// The live flows are the n ring positions from oldest on. With n = 100000 the first step adds
// position 100000 and releases 0; 100000 steps later position 0 is added again, long after its
// release.
void BM_FlowTableInsertErase(benchmark::State& State)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  const std::vector<TFlowKey> ring = ChurnRing(keys);
  const size_t n = keys.Present.size();
  TPacketFlowManager manager{nullptr, &FixedTick};
  // Holds each record by ring position, so a release goes by pointer and this benchmark needs no
  // lookup for it.
  std::vector<TPacketFlow*> flows(ring.size(), nullptr);
  auto add = [&](size_t I)
  {
    TPacketFlow* flow = manager.AllocFlowRecord();
    flow->Key = ring[I];
    flow->ReverseFlow = nullptr;
    flow->Group = nullptr;
    manager.AddFlow(flow);
    flows[I] = flow;
  };
  for (size_t i = 0; i < n; ++i)
    add(i);
  size_t oldest = 0;
  for (auto _ : State)
  {
    add((oldest + n) % ring.size());
    manager.ReleaseFlow(flows[oldest]);
    oldest = (oldest + 1) % ring.size();
  }
  State.counters["bytes_per_flow"] = double(manager.MemoryBytes()) / double(n);
}

template <typename TMap>
void BM_BaselineInsertErase(benchmark::State& State)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  const std::vector<TFlowKey> ring = ChurnRing(keys);
  const size_t n = keys.Present.size();
  TMap map;
  for (size_t i = 0; i < n; ++i)
    map.emplace(AsKey40(ring[i]), nullptr);
  size_t oldest = 0;
  for (auto _ : State)
  {
    map.emplace(AsKey40(ring[(oldest + n) % ring.size()]), nullptr);
    map.erase(AsKey40(ring[oldest]));
    oldest = (oldest + 1) % ring.size();
  }
}

// Times the index without the manager around it. The index is given pointers into records, so that
// vector is sized once and must not grow afterwards. The hash seed is drawn at random, so slot
// positions can differ from run to run.
void BM_FlowIndexRaw(benchmark::State& State, bool Hit)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  std::vector<TPacketFlow> records(keys.Present.size());
  TFlowIndex index(MakeFlowHashSeed(DrawFlowHashSeed(TSecureRandomSource::Instance())));
  for (size_t i = 0; i < records.size(); ++i)
  {
    records[i].Key = keys.Present[i];
    index.Insert(&records[i], index.Hash(records[i].Key));
  }
  RunLookups(State, Hit ? keys.Present : keys.Absent, keys.Order,
             [&](const TFlowKey& K) { return index.Find(K, index.Hash(K)); });
  State.counters["index_bytes_per_flow"] = double(index.MemoryBytes()) / double(records.size());
}

template <typename TMap>
void BM_Baseline(benchmark::State& State, bool Hit)
{
  const TKeys& keys = Keys(size_t(State.range(0)));
  AllocatedBytes = 0;
  {
    TMap map;
    for (size_t i = 0; i < keys.Present.size(); ++i)
      map.emplace(AsKey40(keys.Present[i]), reinterpret_cast<void*>(i + 1));
    const auto& probe = Hit ? keys.Present : keys.Absent;
    RunLookups(State, probe, keys.Order,
               [&](const TFlowKey& K)
               {
                 auto it = map.find(AsKey40(K));
                 // Stored values start at 1, so a null result can only mean a miss.
                 return it == map.end() ? nullptr : it->second;
               });
    // Read while the map is still alive: its destructor hands the memory back and the counter
    // falls with it.
    State.counters["bytes_per_flow"] = double(AllocatedBytes) / double(keys.Present.size());
  }
}

void BM_StdUnorderedMap(benchmark::State& State, bool Hit)
{
  BM_Baseline<TStdMap>(State, Hit);
}

void BM_AbslFlatHashMap(benchmark::State& State, bool Hit)
{
  BM_Baseline<TAbslMap>(State, Hit);
}

void BM_T320BitDictionary(benchmark::State& State, bool Hit)
{
  (void)bench::HardwareCRC;
  const TKeys& keys = Keys(size_t(State.range(0)));
  T320BitDictionary dictionary;
  for (size_t i = 0; i < keys.Present.size(); ++i)
  {
    T320BitKey key;
    std::memcpy(key.Bytes, &keys.Present[i], 40);
    dictionary.Add(key, reinterpret_cast<void*>(i + 1));
  }
  RunLookups(State, Hit ? keys.Present : keys.Absent, keys.Order,
             [&](const TFlowKey& K)
             {
               T320BitKey key;
               std::memcpy(key.Bytes, &K, 40);
               void* value = nullptr;
               dictionary.TryGetValue(key, value);
               return value;
             });
}

void Sizes(benchmark::internal::Benchmark* B)
{
  B->Arg(100000)->Arg(1000000);
}

BENCHMARK_CAPTURE(BM_FlowTable, hit_recent, true, false)->Apply(Sizes);
// Iterations are fixed at 100000, so no key is looked up twice: at the smaller size each flow is
// hit once, at the larger a tenth of them. A repeat would find a flow that an earlier hit had
// already touched.
BENCHMARK_CAPTURE(BM_FlowTable, hit_table_promote, true, true)->Apply(Sizes)->Iterations(100000);
BENCHMARK_CAPTURE(BM_FlowTable, miss, false, false)->Apply(Sizes);
BENCHMARK(BM_FlowTableHitWithHint)->Apply(Sizes);
BENCHMARK(BM_FlowTableHitBatchPrefetch)->Apply(Sizes);
BENCHMARK(BM_FlowTableInsertErase)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_BaselineInsertErase, TAbslMap)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_BaselineInsertErase, TStdMap)->Apply(Sizes);
BENCHMARK(BM_AbslBatch)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_FlowIndexRaw, hit, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_FlowIndexRaw, miss, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_StdUnorderedMap, hit, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_StdUnorderedMap, miss, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AbslFlatHashMap, hit, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_AbslFlatHashMap, miss, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_T320BitDictionary, hit, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_T320BitDictionary, miss, false)->Apply(Sizes);

} // namespace
