// What the QoS classification of a new flow costs against N compiled rules
// (10, 100 and the limit of 4096): the rule walk alone, the whole
// classification of a flow in its tunnel group, and as the yardstick a plain
// linear scan of the same rules kept as a std::vector of simple structs. The
// packet matches only the last rule, so every walk visits every rule.
#include "tunnels/trafficrules.h"
#include "bonding/configuredtrafficclasses.h"
#include "bonding/flowclassification.h"
#include "foundation/ipprotocols.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "routingcore/trafficrulematch.h"
#include "tunnels/trafficclasses.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace corvalin;

// The same criteria as the compiled records, unflattened.
struct TPlainRule
{
  int ClassID;
  int Protocol; // 0 = any
  uint32_t Network;
  uint32_t Mask;
  bool MatchSource;
  uint16_t FirstPort;
  uint16_t LastPort;
};

struct TPlainPacket
{
  int Protocol;
  uint32_t Source;
  uint32_t Destination;
  uint16_t SourcePort;
  uint16_t DestinationPort;
};

int PlainScan(const std::vector<TPlainRule>& Rules, const TPlainPacket& P)
{
  for (const TPlainRule& R : Rules)
  {
    if (R.Protocol != 0 && R.Protocol != P.Protocol)
      continue;
    const uint32_t Address = R.MatchSource ? P.Source : P.Destination;
    if ((Address & R.Mask) != R.Network)
      continue;
    if (P.DestinationPort < R.FirstPort || P.DestinationPort > R.LastPort)
      continue;
    return R.ClassID;
  }
  return -1;
}

// N rules over "10.<i>.0.0/16" and ports 1000+i, UDP; the last one matches
// the bench packet (10.<N-1>.0.5:40000 -> 192.168.1.1:<1000+N-1>).
struct TRuleBench
{
  explicit TRuleBench(int N)
  {
    InitKnownIPProtocols();
    Classes.AddNewItem("Default", true);
    Classes.AddNewItem("voice", true);
    for (int i = 0; i < N; ++i)
    {
      auto* Rule = static_cast<TTrafficRuleCollectionItem*>(Rules.AddNewItem("r" + std::to_string(i), false));
      Rule->SetIPProtocolKind(cpUDP);
      Rule->SetIPAddressKind(caSource);
      Rule->SetIPRange("10." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".0/24");
      Rule->SetTCPUDPPortKind(coDestination);
      Rule->SetPortRange(std::to_string(1000 + i));
      Rule->GetTargetClass()->SetText("voice");
      TPlainRule Plain{3, 17, 0, htonl(0xFFFFFF00u), true, uint16_t(1000 + i), uint16_t(1000 + i)};
      Plain.Network = htonl(0x0A000000u | uint32_t(i % 256) << 16 | uint32_t(i / 256) << 8);
      PlainRules.push_back(Plain);
    }
    Group.SyncTrafficClasses();
    RefreshTrafficRules(Group, Rules);
    const int Last = N - 1;
    Packet = Pools.AllocPacket(64, 1);
    Packet->L3 = Packet->Data() + 28;
    uint8_t* L3 = Packet->L3;
    std::memset(L3, 0, 28);
    L3[0] = 0x45;
    L3[3] = 28;
    L3[8] = 64;
    L3[9] = 17;
    const uint8_t Source[4] = {10, uint8_t(Last % 256), uint8_t(Last / 256), 5};
    const uint8_t Destination[4] = {192, 168, 1, 1};
    std::memcpy(L3 + 12, Source, 4);
    std::memcpy(L3 + 16, Destination, 4);
    const uint16_t Ports[2] = {htons(40000), htons(uint16_t(1000 + Last))};
    std::memcpy(L3 + 20, Ports, 4);
    L3[25] = 8;
    Packet->Size = 28;
    ParsePacketHeaders(Packet, false, 1);
    std::memcpy(&Plain.Source, Source, 4);
    std::memcpy(&Plain.Destination, Destination, 4);
    Plain.Protocol = 17;
    Plain.SourcePort = 40000;
    Plain.DestinationPort = uint16_t(1000 + Last);
    // A cleared record on purpose, over the routing part's defaults.
    std::memset(static_cast<void*>(&Flow), 0, sizeof(Flow));
    Flow.Key.Family = 4;
    Flow.Key.Protocol = 17;
    Flow.Group = &Group;
  }
  ~TRuleBench() { Pools.FreePacket(Packet, 1); }

  TTunnelTrafficClassCollection Classes{nullptr};
  TTrafficRuleCollection Rules{Classes};
  TConfiguredTrafficClasses Source{Classes};
  TPacketMemoryCacheManagers Pools{4, 8};
  TConnectedTunnelInterfaceGroup Group{&Pools, 3, "bench", 100, 0, &Source};
  THostStatistics Hosts{1024, 0};
  std::vector<TPlainRule> PlainRules;
  TPlainPacket Plain{};
  TPacketBuffer* Packet = nullptr;
  TPacketFlow Flow;
};

void BM_MatchTrafficRule(benchmark::State& State)
{
  TRuleBench B(int(State.range(0)));
  int32_t Index = 0;
  for (auto _ : State)
  {
    const int32_t Class =
        MatchTrafficRule(B.Group.TrafficRules.Entries.get(), B.Group.TrafficRules.Count, 0, *B.Packet, Index);
    benchmark::DoNotOptimize(Class);
  }
  if (Index != State.range(0) - 1)
    State.SkipWithError("the last rule did not match");
  State.SetItemsProcessed(State.iterations());
}

void BM_ClassifyNewFlow(benchmark::State& State)
{
  TRuleBench B(int(State.range(0)));
  for (auto _ : State)
  {
    B.Flow.TrafficClassID = -1;
    B.Flow.BulkState = 0;
    benchmark::DoNotOptimize(ClassifyFlow(B.Flow, *B.Packet, B.Hosts, 1));
  }
  if (B.Flow.TrafficClassID != 3)
    State.SkipWithError("the flow did not reach its class");
  State.SetItemsProcessed(State.iterations());
}

void BM_PlainLinearScanBaseline(benchmark::State& State)
{
  TRuleBench B(int(State.range(0)));
  int Class = -1;
  for (auto _ : State)
  {
    Class = PlainScan(B.PlainRules, B.Plain);
    benchmark::DoNotOptimize(Class);
  }
  if (Class != 3)
    State.SkipWithError("the last rule did not match");
  State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_MatchTrafficRule)->Arg(10)->Arg(100)->Arg(MaxTrafficRules);
BENCHMARK(BM_ClassifyNewFlow)->Arg(10)->Arg(100)->Arg(MaxTrafficRules);
BENCHMARK(BM_PlainLinearScanBaseline)->Arg(10)->Arg(100)->Arg(MaxTrafficRules);

} // namespace
