// The LAN side of the routing core thread put together: the routing decision
// over the bonding engine's flow table, the LAN ingress and delivery, the NAT
// at the places packets cross the LAN port and tun0, the host records of
// new flows, and the two roads back from the engine (packets a tunnel group
// received, flows its table frees).
//
//   LAN frame -> first stage -> ProcessLANPacket: LAN NAT in, decision, class,
//     engine group / LAN (next hop, LAN NAT out) / tun0 (services NAT)
//   tun0 packet -> TranslateTunPacket (services NAT) -> RouteTunPacket
//   tunnel packet -> RouteTunnelPacket: decision with the group as source ->
//     LAN / tun0 / another group
//
// Without an engine there is no flow table: every packet that needs a flow
// is refused by the decision and freed with its reason, counted.
//
// Routing core thread only; no exceptions, nothing allocated per packet.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/flowrouter.h"
#include "routingcore/ipfragmenter.h"
#include "routingcore/landelivery.h"
#include "routingcore/laningress.h"
#include "routingcore/lanipv6delivery.h"
#include "routingcore/lanreceivehooks.h"
#include "routingcore/tundevices.h"
#include "routingcore/tunnelengine.h"
#include "routingcore/vpnclientindex.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace corvalin
{

class THostStatistics;
class TPacketCapturer;
class TPacketMemoryCacheManagers;
class TRoutingCoreNAT;
class TTargetTrafficTotals;

// Where packets for the router's own services are written (tun0).
class TTunWriter
{
public:
  virtual ~TTunWriter() = default;
  virtual void WriteTun(const uint8_t* Data, uint32_t Length) = 0;
};

// Release reason of a packet from a tunnel that the decision refused.
inline constexpr int32_t TunnelPacketRefused = -1;

class TLANPath : private TLANIngressHooks,
                 private TFlowRouterHooks,
                 private TLANEgressNAT,
                 public TTunnelPacketSink,
                 public TRoutedFlowRelease
{
public:
  // Engine may be null. The path hands itself to the engine as its packet
  // sink and flow release, and takes both back when it ends.
  TLANPath(TPacketMemoryCacheManagers& Packets, TLANNetworks& Networks, TRoutingCoreNAT& NAT,
           THostStatistics& Hosts, TTunnelEngine* Engine, TRawPacketInterface& LANTransmit, TTunWriter& Tun,
           int32_t LANTargetID, int32_t RouterServicesTargetID, const std::atomic<uint32_t>* Tick = nullptr,
           const TClockSource& Clock = TClockSource::Real());
  ~TLANPath() override;
  TLANPath(const TLANPath&) = delete;
  TLANPath& operator=(const TLANPath&) = delete;

  // A parsed IP packet from the LAN port; taken over.
  void ProcessLANPacket(TOwnedPacket Packet) { FIngress.ProcessLANPacket(std::move(Packet)); }
  // tun0: the services NAT's replies, then their source NAT; false when
  // neither translated the packet.
  bool TranslateTunPacket(TPacketBuffer& Packet);
  TTunRouteResult RouteTunPacket(TOwnedPacket& Packet) { return FIngress.RouteTunPacket(Packet); }

  // TTunnelPacketSink: L3, L4, Size and the key (its Segment the routing
  // VLAN) are set by the group's delivery. The decision, the traffic count
  // and the hop the packet spends here (an IPv4 packet that runs out gets a
  // Time Exceeded unless it is for the router's services or is one itself;
  // IPv6 is dropped silently), then the delivery to the flow's target.
  void RouteTunnelPacket(int32_t SourceTarget, TOwnedPacket Packet) override;
  TRoutedFlow* RouteQueuedReset(TPacketBuffer& Packet) override;
  // TRoutedFlowRelease.
  bool MayFlowExpire(TRoutedFlow& Flow) override { return FRouter.MayFlowExpire(Flow); }
  void OnFlowFreed(TRoutedFlow& Flow) override { FRouter.OnFlowFreed(Flow); }

  // The target of traffic nothing else claims; -1 drops it.
  void SetDefaultTarget(int32_t Target) { FDefaultTarget = Target; }
  // Where packets out of a tunnel are counted (none: not counted).
  void SetTrafficTotals(TTargetTrafficTotals* Totals) { FTraffic = Totals; }
  // Packets that cross the LAN port and the tunnels are offered to it; null:
  // nothing is captured.
  void SetCapturer(TPacketCapturer* Capturer) { FCapturer = Capturer; }
  // TTunnelPacketSink: a packet a group received, before its VLAN check.
  void CaptureTunnelPacket(int32_t SourceTarget, const TPacketBuffer& Packet) override;

  TFlowRouter& Router() { return FRouter; }
  TLANIngress& Ingress() { return FIngress; }
  TLANDelivery& Delivery() { return FDelivery; }
  // The connected VPN clients' addresses the decision routes to.
  TVPNClientIndex& Clients() { return FClients; }
  int64_t TunnelPacketsRefused() const { return FTunnelRefused; }
  // Packets out of a tunnel whose TTL or hop limit ran out.
  int64_t TunnelHopsExhausted() const { return FHopsExhausted; }
  int64_t ServicesWrites() const { return FServicesWrites; }
  // Packets for the services that the services NAT did not take, or ICMP
  // messages of kinds the services never get.
  int64_t ServicesRefused() const { return FServicesRefused; }
  // The LAN's IPv6 resolver (null: IPv6 reaches no LAN host); it hears the
  // discovery messages from the LAN and finds the neighbours.
  void SetV6Resolver(TV6RouteResolver* Resolver) { FIPv6Delivery.SetResolver(Resolver); }
  TLANIPv6Delivery& IPv6Delivery() { return FIPv6Delivery; }

private:
  // A table that keeps no flows: every new flow is refused.
  class TNoFlowTable : public TRoutingFlowTable
  {
  public:
    TRoutedFlow* GetFlow(const TFlowKey&) override { return nullptr; }
    TRoutedFlow* AllocFlowRecord() override { return nullptr; }
    void AddFlow(TRoutedFlow*) override {}
    TRoutedFlow* TouchFlow(const TFlowKey&) override { return nullptr; }
    void MoveFlowToList(TRoutedFlow*, uint8_t) override {}
  };

  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

  // TLANIngressHooks.
  bool OfferToIPv6Resolver(TPacketBuffer& Packet, uint16_t Segment, uint32_t Length) override;
  void TranslateFromLAN(TPacketBuffer& Packet) override;
  void ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer& Packet) override;
  bool EnqueueToGroup(TRoutingTargetGroup& Group, TRoutedFlow& Flow, TOwnedPacket& Packet) override;
  void WriteToServices(TPacketBuffer& Packet) override;
  void WriteIPv6ToLAN(TPacketBuffer& Packet, TRoutedFlow& Flow) override;
  bool AccessAllowed(const TFlowKey& Key, bool FromLAN) override;
  bool CaptureActive() override;
  void CapturePacket(const TPacketBuffer& Packet, int32_t TargetID) override;
  // TFlowRouterHooks.
  TRoutingTargetGroup* FindGroup(int32_t TargetID) override;
  TRoutingTargetGroup* FindClientGroup(uint32_t Address, uint16_t VLAN) override;
  TRoutingTargetGroup* FindClientGroupByAddress(uint32_t Address) override;
  int32_t CurrentDefaultTarget() override { return FDefaultTarget; }
  void* GetHostStats(const uint8_t* Address, uint32_t Size, THostRole Role, bool IPv6) override;
  void ReleaseHostFlow(void* Host) override;
  void TouchHost(void* Host, uint32_t Tick) override;
  bool AdmitBulkFlow(void* Host, bool Force) override;
  void ReleaseBulkCount(void* Host) override;
  void ReleaseBulkFlow(TRoutedFlow* Flow) override;
  bool OwnsBulkFlow(TRoutedFlow* Flow) override;
  TBulkBondingSide* Bulk() const { return FEngine != nullptr ? FEngine->BulkBonding() : nullptr; }
  // The flow is no longer carried by bulk bonding.
  void StopBulkFlow(TRoutedFlow& Flow);
  void RemoveNATFlow(const TFlowKey& Key) override;
  // TLANEgressNAT.
  void TranslateToLAN(TPacketBuffer& Packet) override;

  TPacketMemoryCacheManagers& FPackets;
  TRoutingCoreNAT& FNAT;
  THostStatistics& FHosts;
  TTunnelEngine* FEngine;
  TTunWriter& FTun;
  const std::atomic<uint32_t>* FTick;
  TNoFlowTable FNoFlows;
  TVPNClientIndex FClients;
  TFlowRouter FRouter;
  TLANDelivery FDelivery;
  TLANIngress FIngress;
  TLANIPv6Delivery FIPv6Delivery;
  TFragmentScratch FTunFragments;
  int32_t FDefaultTarget = -1;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  TTargetTrafficTotals* FTraffic = nullptr;
  TPacketCapturer* FCapturer = nullptr;
  int64_t FTunnelRefused = 0;
  int64_t FHopsExhausted = 0;
  int64_t FServicesWrites = 0;
  int64_t FServicesRefused = 0;
};

} // namespace corvalin
