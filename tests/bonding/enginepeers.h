// Two bonding engines joined the way the routing core joins them: each side
// has its packet pools, host records, channel side and channel join; the
// channels are socket pairs in data mode whose two ends are handed to the
// two joins. The clock and the tick move only when told, and one Step is
// one millisecond of both routing core threads: sweep, send work, flush,
// read, and every 100 ms the tick.
#pragma once

#include "appliance/routervlans.h"
#include "bonding/bondingengine.h"
#include "foundation/threadqueues.h"
#include "routingcore/channeljoin.h"
#include "routingcore/channelside.h"
#include "routingcore/hoststatistics.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/statickeyvpnsocket.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "tunnels/tunnelchannel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

// The side's channels as they are now: a drop while walking this list leaves
// it whole.
inline std::vector<TChannelConnection*> ChannelsNow(const TChannelSide& Side)
{
  std::vector<TChannelConnection*> Now;
  for (const auto& Each : Side.Channels())
    Now.push_back(Each.get());
  return Now;
}

// What a side's routing core got from its groups, per source port: the
// sequence numbers the packets carried, in arrival order.
class TRecordingSink : public TTunnelPacketSink
{
public:
  explicit TRecordingSink(TPacketMemoryCacheManagers& Pools) : FPools(Pools) {}
  void RouteTunnelPacket(int32_t SourceTarget, TOwnedPacket Packet) override
  {
    ++Count;
    if (!Record)
    {
      FPools.FreePacket(std::move(Packet), 0);
      return;
    }
    Sources.push_back(SourceTarget);
    Segments.push_back(Packet->Hash.Segment);
    const uint32_t Header = Packet->L3[9] == 6 ? 40 : 28;
    uint32_t Seq = UINT32_MAX;
    if (Packet->Size >= Header + 4)
      std::memcpy(&Seq, Packet->L3 + Header, 4);
    Received[ntohs(Packet->Hash.SourcePort)].push_back(Seq);
    FPools.FreePacket(std::move(Packet), 0);
  }
  TRoutedFlow* RouteQueuedReset(TPacketBuffer& Packet) override
  {
    return RouteReset ? RouteReset(Packet) : nullptr;
  }
  std::function<TRoutedFlow*(TPacketBuffer&)> RouteReset;
  std::map<uint16_t, std::vector<uint32_t>> Received;
  std::vector<int32_t> Sources;
  std::vector<uint16_t> Segments;
  uint64_t Count = 0;
  // Off: packets are only counted (the benchmark's sink).
  bool Record = true;

private:
  TPacketMemoryCacheManagers& FPools;
};

struct TEngineSide
{
  // Options: the engine's bounds; its clock, tick and seed are the side's.
  TEngineSide(TManualClock& Clock, std::atomic<uint32_t>& Tick, TTunnel& Tunnel,
              TBondingEngineOptions Bounds = {})
      : Tunnel(Tunnel), Engine(
                            [&]
                            {
                              Bounds.Clock = &Clock;
                              Bounds.Tick = &Tick;
                              Bounds.Random = &FlowSeed;
                              return Bounds;
                            }()),
        Sink(Pools), Join(NewChannels, Engine, [&Tick] { return Tick.load(); })
  {
    TChannelSideOptions Options;
    Options.Clock = &Clock;
    Options.Tick = &Tick;
    Options.Groups = &Join;
    Side = std::make_unique<TChannelSide>(Options);
    Engine.Attach(Pools, Fragments, *Side, &Hosts, 3);
    Engine.SetPacketSink(&Sink);
  }
  ~TEngineSide()
  {
    // As at the thread's end: the join forgets the groups, then the channel
    // side frees the connections.
    Side->CloseDroppedChannels();
  }

  TEngineTunnelGroup* Group() { return Engine.FindEngineGroup(Tunnel.GetRoutingTargetID()); }

  // A flow as the routing decision leaves it for the packet, from the LAN
  // (target 1) towards the tunnel, classified by the engine.
  TRoutedFlow* Decide(TPacketBuffer& P)
  {
    TRoutingFlowTable& Flows = Engine.FlowTable();
    TRoutingTargetGroup* Target = Engine.FindGroup(Tunnel.GetRoutingTargetID());
    if (Target == nullptr)
      return nullptr;
    TRoutedFlow* Flow = Flows.AllocFlowRecord();
    Flow->Key = P.Hash;
    Flow->SourceTarget = 1;
    Flow->Target = Target->TargetID();
    Flow->TargetGroup = Target;
    Flow->Direction = 1;
    Flow->BulkState = 2;
    Flows.AddFlow(Flow);
    Engine.ClassifyFlow(*Flow, P);
    return Flow;
  }

  // A packet of Bytes towards the tunnel, its flow decided when it has none;
  // the packet is enqueued.
  bool Send(const std::vector<uint8_t>& Bytes, uint16_t Segment = 0)
  {
    TOwnedPacket P = TOwnedPacket::Adopt(MakeFlowPacket(Pools, Bytes, Segment));
    TRoutedFlow* Flow = Engine.FlowTable().GetFlow(P->Hash);
    TRoutingTargetGroup* Target = Engine.FindGroup(Tunnel.GetRoutingTargetID());
    if (Flow == nullptr)
      Flow = Decide(*P);
    if (Flow == nullptr || Target == nullptr || !Engine.EnqueueToGroup(*Target, *Flow, P))
    {
      Pools.FreePacket(std::move(P), 0);
      return false;
    }
    return true;
  }

  TTunnel& Tunnel;
  TPacketMemoryCacheManagers Pools{0, 0};
  TFragmentedPacketMemoryCacheManagers Fragments;
  THostStatistics Hosts{4096, 0};
  TSeededRandom FlowSeed;
  TBondingEngine Engine;
  TRecordingSink Sink;
  TLockedThreadPointerQueue NewChannels{16};
  TChannelJoin Join;
  std::unique_ptr<TChannelSide> Side;
};

// The side's connection of the channel Name, or null.
inline TChannelConnection* FindChannel(TEngineSide& Side, const std::string& Name)
{
  for (TChannelConnection* C : ChannelsNow(*Side.Side))
    if (C->Name() == Name)
      return C;
  return nullptr;
}

// Classes of both tunnels: "Default" (reliable, the rules' default) takes
// TCP, "Fast" (unreliable) takes UDP; both in the given parity mode.
inline void ConfigureClasses(TTunnel& Tunnel, TParityMode Mode)
{
  auto Class = [&](const char* Name)
  {
    TTunnelTrafficClassCollection& Classes = *Tunnel.GetTrafficClasses();
    auto* Found = Classes.FindItem(Name);
    return static_cast<TTunnelTrafficClassCollectionItem*>(Found != nullptr ? Found
                                                                            : Classes.AddNewItem(Name, true));
  };
  auto* Reliable = Class("Default");
  Reliable->SetGuaranteedDelivery(true);
  auto* Fast = Class("Fast");
  Fast->SetGuaranteedDelivery(false);
  for (auto* Class : {Reliable, Fast})
  {
    Class->SetFECLevel(Mode);
    Class->SetDataCompression(false);
  }
  auto* Udp = static_cast<TTrafficRuleCollectionItem*>(Tunnel.GetTrafficRules()->AddNewItem("udp", true));
  Udp->SetIPProtocolKind(cpUDP);
  Udp->GetTargetClass()->SetText("Fast");
}

// A packet of a flow from port Port carrying Seq after its L4 header.
inline std::vector<uint8_t> SequencedPacket(bool Tcp, uint16_t Port, uint32_t Seq, size_t Payload)
{
  std::vector<uint8_t> L4 = Tcp ? TCP(Port, 80) : UDP(Port, 9, Payload);
  if (Tcp)
    L4.resize(L4.size() + Payload);
  const size_t Header = Tcp ? 20 : 8;
  for (size_t I = Header + 4; I < L4.size(); ++I)
    L4[I] = uint8_t(I * 7 + Seq);
  std::memcpy(L4.data() + Header, &Seq, 4);
  return IPv4(Tcp ? 6 : 17, "10.1.0.1", "10.2.0.1", L4);
}

// The VLAN list of both sides' tunnels: "5", "7", "12" and "300" exist, none
// is chosen.
struct TEngineVLANList
{
  TEngineVLANList()
  {
    for (const char* ID : {"5", "7", "12", "300"})
      VLANs.AddNewItem(ID, true);
    VLANs.Loaded();
  }
  TVLANCollection VLANs;
};

struct TEnginePeers : TEngineVLANList, TTunnelFixture
{
  explicit TEnginePeers(TParityMode Mode, int32_t Channels = 3, uint32_t BandwidthKBit = 50000,
                        TBondingEngineOptions Options = {})
      : TTunnelFixture(&VLANs), EngineOptions(Options)
  {
    Tick.store(1);
    Clock.Advance(1000000);
    ConfigureClasses(HubTunnel, Mode);
    ConfigureClasses(NodeTunnel, Mode);
    if (Channels > 0)
      ConnectChannels(Channels, BandwidthKBit);
  }

  // The first channels of both tunnels, joined: the groups take the tunnels'
  // settings as they stand now (a test built with no channels sets them
  // first).
  void ConnectChannels(int32_t Channels, uint32_t BandwidthKBit = 50000)
  {
    for (int32_t I = 0; I < Channels; ++I)
      Connect("wan" + std::to_string(I + 1));
    for (TEngineSide* S : {&A, &B})
      S->Join.AcceptNewChannels(*S->Side);
    for (TTunnel* T : {&HubTunnel, &NodeTunnel})
      for (int32_t I = 0; I < Channels; ++I)
      {
        TTunnelChannel& C = Channel(*T, "wan" + std::to_string(I + 1));
        C.SetStatus(csConnected);
        C.SetMaxBandwidthToWAN(BandwidthKBit);
      }
    RunTick();
  }

  void Connect(const std::string& Name)
  {
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
      return;
    TEngineSide* Sides[2] = {&A, &B};
    TTunnel* Tunnels[2] = {&HubTunnel, &NodeTunnel};
    for (int I = 0; I < 2; ++I)
    {
      uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
      auto Socket = std::make_unique<TStaticKeyVPNSocket>(Pair[I], Keys, I == 0);
      Socket->SetTunnelMode(rmUnencrypted);
      Socket->SetNonBlocking();
      auto HandOff = std::make_unique<TChannelHandOff>();
      HandOff->Socket = std::move(Socket);
      HandOff->Channel = &Channel(*Tunnels[I], Name);
      HandOff->Tunnel = Tunnels[I];
      HandOff->PeerBootID = "boot";
      HandOff->ProtocolVersion = 6;
      Sides[I]->NewChannels.Push(HandOff.release());
    }
  }

  void RunTick()
  {
    for (TEngineSide* S : {&A, &B})
    {
      S->Engine.Tick(Tick.load());
      S->Join.ExpireGroups(*S->Side);
      S->Side->CloseDroppedChannels();
    }
  }

  // One millisecond of both sides.
  void Step()
  {
    Clock.Advance(1);
    ++Ms;
    if (Ms % 100 == 0)
    {
      Tick.fetch_add(1);
      RunTick();
    }
    for (TEngineSide* S : {&A, &B})
    {
      S->Engine.SweepTunnelGroups(1);
      S->Engine.SendPending();
      const auto Channels = ChannelsNow(*S->Side);
      for (TChannelConnection* C : Channels)
        if (!S->Side->FlushChannel(*C))
          S->Side->DropChannel(*C);
    }
    // As the routing core reads: one read per channel (its ready event),
    // then what the sockets still hold.
    for (TEngineSide* S : {&A, &B})
    {
      const auto Channels = ChannelsNow(*S->Side);
      for (TChannelConnection* C : Channels)
        if (std::find(Cut.begin(), Cut.end(), C) == Cut.end() && !S->Side->ReceiveChannelData(*C))
          S->Side->DropChannel(*C);
      if (Cut.empty())
        S->Side->ReceiveBufferedInput();
    }
  }

  TBondingEngineOptions EngineOptions;
  TManualClock Clock;
  std::atomic<uint32_t> Tick{0};
  uint64_t Ms = 0;
  // Connections whose receiving end reads nothing: a link that died
  // without a word, what was written into it stays there.
  std::vector<const TChannelConnection*> Cut;
  TTunnel& HubTunnel = AddTunnel("hq", {"wan1", "wan2", "wan3", "wan4"});
  TTunnel& NodeTunnel = AddTunnel("branch", {"wan1", "wan2", "wan3", "wan4"});
  TEngineSide A{Clock, Tick, HubTunnel, EngineOptions};
  TEngineSide B{Clock, Tick, NodeTunnel, EngineOptions};
};

} // namespace corvalin::test
