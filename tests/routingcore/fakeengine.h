// A bonding engine for the routing core's LAN path tests: one tunnel group
// (target 9, "Berlin"), a flow table in memory, a class for every flow and a
// record of what the group's class queues took.
#pragma once

#include "routingcore/packetpools.h"
#include "routingcore/tunnelengine.h"
#include "tests/routingcore/fakeflowtable.h"

#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

inline constexpr int32_t EngineTunnel = 9;
inline constexpr int32_t EngineClass = 2;

class TEngineGroup : public TRoutingTargetGroup
{
public:
  int32_t TargetID() const override { return EngineTunnel; }
  uint16_t DefaultVLANID() const override { return 0; }
  bool AllowsVLAN(uint16_t) const override { return true; }
  const std::string& TunnelName() const override { return FName; }

private:
  std::string FName = "Berlin";
};

// Bulk bonding that takes the flagged tunnel packets (or refuses them) and
// records the flows it is asked about.
class TFakeBulkBondingSide : public TBulkBondingSide
{
public:
  explicit TFakeBulkBondingSide(TPacketMemoryCacheManagers& Pools) : Pools(Pools) {}
  bool TakeTunnelPacket(int32_t SourceTarget, TPacketBuffer* Packet) override
  {
    TunnelPackets.push_back(SourceTarget);
    if (!Take)
      return false;
    Pools.FreePacket(Packet, 0);
    return true;
  }
  bool TakeKernelPacket(uint16_t, uint16_t, TPacketBuffer*) override { return false; }
  bool OwnsFlow(TRoutingTargetGroup&, const TFlowKey&) override { return Owns; }
  void ReleaseFlow(TRoutingTargetGroup&, const TFlowKey& Key) override { Released.push_back(Key); }

  TPacketMemoryCacheManagers& Pools;
  bool Take = true;
  bool Owns = false;
  std::vector<int32_t> TunnelPackets;
  std::vector<TFlowKey> Released;
};

class TFakeTunnelEngine : public TTunnelEngine
{
public:
  struct TQueued
  {
    std::vector<uint8_t> Bytes; // from L3
    int32_t ClassID;
    int32_t SourceTarget;
  };

  // Pools: where queued packets go back; may be set later.
  explicit TFakeTunnelEngine(TPacketMemoryCacheManagers* Pools = nullptr) : Pools(Pools) {}

  TRoutingFlowTable& FlowTable() override { return Flows; }
  void SetFlowRelease(TRoutedFlowRelease* R) override { Release = R; }
  void SetPacketSink(TTunnelPacketSink* S) override { Sink = S; }
  TRoutingTargetGroup* FindGroup(int32_t TargetID) override
  {
    return TargetID == EngineTunnel && Connected ? &Group : nullptr;
  }
  void ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer&) override
  {
    ++Classified;
    if (Flow.TargetGroup != nullptr && Flow.TrafficClassID < 0)
      Flow.TrafficClassID = EngineClass;
  }
  bool EnqueueToGroup(TRoutingTargetGroup&, TRoutedFlow& Flow, TOwnedPacket& Packet) override
  {
    if (Refuse)
      return false;
    Queued.push_back({{Packet->L3, Packet->L3 + Packet->Size}, Flow.TrafficClassID, Flow.SourceTarget});
    Pools->FreePacket(std::move(Packet), 0);
    return true;
  }
  void SendPending() override {}
  void Tick(uint32_t) override {}
  void SweepTunnelGroups(int64_t) override {}
  TBulkBondingSide* BulkBonding() override { return Bulk; }

  TFakeFlowTable Flows;
  TEngineGroup Group;
  bool Connected = true;
  bool Refuse = false;
  int32_t Classified = 0;
  std::vector<TQueued> Queued;
  TRoutedFlowRelease* Release = nullptr;
  TTunnelPacketSink* Sink = nullptr;
  TPacketMemoryCacheManagers* Pools;
  TBulkBondingSide* Bulk = nullptr;
};

} // namespace corvalin::test
