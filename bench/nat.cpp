// What masquerading costs per packet: the source NAT rewrite of an established
// TCP or UDP flow (table lookup, address and port rewrite, incremental
// checksums) beside the same rewrite with both checksums recomputed in full;
// and a public port taken and given back beside a std::unordered_map insert
// and erase of the same 16-byte key.
#include "foundation/internetchecksum.h"
#include "foundation/monotonicclock.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipportmanager.h"
#include "routingcore/sourcenat.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

uint32_t A(const char* Text)
{
  uint32_t a = 0;
  inet_pton(AF_INET, Text, &a);
  return a;
}

// An IPv4 packet of Bytes with valid checksums, TCP or UDP.
std::vector<uint8_t> Packet(uint8_t Proto, size_t Bytes)
{
  std::vector<uint8_t> p(Bytes);
  p[0] = 0x45;
  p[2] = uint8_t(Bytes >> 8);
  p[3] = uint8_t(Bytes);
  p[8] = 64;
  p[9] = Proto;
  const uint32_t s = A("10.1.2.3");
  const uint32_t d = A("203.0.113.80");
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p[20] = 0x9C;
  p[21] = 0x40; // 40000
  p[23] = 80;
  if (Proto == 6)
    p[32] = 0x50;
  else
    p[25] = uint8_t(Bytes - 20);
  for (size_t i = 40; i < Bytes; ++i)
    p[i] = uint8_t(i * 7);
  UpdatePacketChecksums(p.data(), true, true);
  return p;
}

TFlowKey KeyOf(const std::vector<uint8_t>& P)
{
  TFlowKey k;
  BuildFlowKey(P.data(), P.data() + 20, k, 0, uint32_t(P.size()));
  return k;
}

void BM_SourceNATIncremental(benchmark::State& State)
{
  const uint8_t proto = uint8_t(State.range(0));
  const auto original = Packet(proto, size_t(State.range(1)));
  TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
  TSourceNATProcessor nat(ports, nullptr, TClockSource::Real());
  nat.AddRule({A("10.0.0.0"), A("255.0.0.0"), A("198.51.100.1"), 0});
  // A second host holds port 40000, so the measured flow's port changes too.
  auto blocker = original;
  blocker[15] = 99;
  TFlowKey bk = KeyOf(blocker);
  nat.TranslateForward(blocker.data(), bk, false, uint32_t(blocker.size()));
  const TFlowKey key = KeyOf(original);
  auto work = original;
  for (auto _ : State)
  {
    std::memcpy(work.data(), original.data(), original.size());
    TFlowKey k = key;
    benchmark::DoNotOptimize(nat.TranslateForward(work.data(), k, true, uint32_t(work.size())));
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations());
}

// The same rewrite by hand, then the IPv4 and transport checksums
// recomputed over the whole packet.
void BM_RewriteFullChecksum(benchmark::State& State)
{
  const auto original = Packet(uint8_t(State.range(0)), size_t(State.range(1)));
  const uint32_t mask = A("198.51.100.1");
  auto work = original;
  for (auto _ : State)
  {
    std::memcpy(work.data(), original.data(), original.size());
    std::memcpy(&work[12], &mask, 4);
    work[21] = 0x41;
    UpdatePacketChecksums(work.data(), true, true);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations());
}

void BM_PacketCopyOnly(benchmark::State& State)
{
  const auto original = Packet(uint8_t(State.range(0)), size_t(State.range(1)));
  auto work = original;
  for (auto _ : State)
  {
    std::memcpy(work.data(), original.data(), original.size());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations());
}

#define NAT_SIZES ->Args({6, 64})->Args({6, 1500})->Args({17, 64})->Args({17, 1500})
BENCHMARK(BM_SourceNATIncremental) NAT_SIZES;
BENCHMARK(BM_RewriteFullChecksum) NAT_SIZES;
BENCHMARK(BM_PacketCopyOnly) NAT_SIZES;

// Flows = State.range(0) flows to as many servers: every wish is free.
void BM_PortAllocateRelease(benchmark::State& State)
{
  const uint32_t flows = uint32_t(State.range(0));
  TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
  const uint32_t publicAddress = A("198.51.100.1");
  for (auto _ : State)
  {
    for (uint32_t i = 0; i < flows; ++i)
    {
      uint16_t port = htons(40000);
      benchmark::DoNotOptimize(ports.AllocatePort(publicAddress, i, port, htons(443), 6));
    }
    for (uint32_t i = 0; i < flows; ++i)
      ports.ReleasePort(publicAddress, i, htons(40000), htons(443), 6);
  }
  State.SetItemsProcessed(State.iterations() * flows);
}

struct TKey
{
  uint32_t Public, Remote;
  uint16_t Port, RemotePort;
  uint32_t Protocol;
  bool operator==(const TKey&) const = default;
};
struct TKeyHash
{
  size_t operator()(const TKey& K) const
  {
    uint64_t a, b;
    std::memcpy(&a, &K, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&K) + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

void BM_UnorderedMapInsertErase(benchmark::State& State)
{
  const uint32_t flows = uint32_t(State.range(0));
  std::unordered_map<TKey, void*, TKeyHash> map;
  const uint32_t publicAddress = A("198.51.100.1");
  for (auto _ : State)
  {
    for (uint32_t i = 0; i < flows; ++i)
      benchmark::DoNotOptimize(map.emplace(TKey{publicAddress, i, 40000, 443, 6}, nullptr));
    for (uint32_t i = 0; i < flows; ++i)
      map.erase(TKey{publicAddress, i, 40000, 443, 6});
  }
  State.SetItemsProcessed(State.iterations() * flows);
}

// Flows = State.range(0) flows that all want port 40000 towards one server:
// the k-th probes k ports.
void BM_PortAllocateColliding(benchmark::State& State)
{
  const uint32_t flows = uint32_t(State.range(0));
  TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
  const uint32_t publicAddress = A("198.51.100.1");
  std::vector<uint16_t> taken(flows);
  for (auto _ : State)
  {
    for (uint32_t i = 0; i < flows; ++i)
    {
      taken[i] = htons(40000);
      ports.AllocatePort(publicAddress, 7, taken[i], htons(443), 6);
    }
    for (uint32_t i = 0; i < flows; ++i)
      ports.ReleasePort(publicAddress, 7, taken[i], htons(443), 6);
  }
  State.SetItemsProcessed(State.iterations() * flows);
}

BENCHMARK(BM_PortAllocateRelease)->Arg(1024)->Arg(65536);
BENCHMARK(BM_UnorderedMapInsertErase)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PortAllocateColliding)->Arg(16)->Arg(256);

} // namespace
