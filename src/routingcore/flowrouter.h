// The routing decision: every flow the routing core forwards gets exactly one
// routing target (the LAN, the router's own services, or a tunnel, VPN
// client or WAN module of the route registry), chosen once for its first
// packet and kept in its flow record. Later packets only refresh the hosts'
// activity and watch TCP FIN and RST.
//
// Choice, in order: own address -> RouterServices (unless the services sent
// it); LAN destination -> LAN (refused when it would go back to the LAN it
// came from and route-back is off); routing rules and networks learnt from
// the peers (longest prefix); VPN client addresses
// (IPv4); the current default target. A tunnel target must have a connected
// group, must not be where the flow came from while WAN/VPN route-back is
// off, and must allow the packet's VLAN.
//
// Refused flows stay in the table as dropped (target -1, idle list 0) and are
// decided again only after 21 ticks (2.1 s), so a burst costs one decision;
// the refusal lines are written only for the packet that made the flow.
// Idle lists (freed after): 0: 2 s, 1: 5 s, 2: 10 s, 3: 15 s, 4: 30 s,
// 5: 180 s, 6: 1800 s, 7: 3600 s.
//
// Routing core thread only; no locks, no exceptions, nothing allocated here
// (records come from the flow table's pool).
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/flowkey.h"
#include "routingcore/hostrole.h"
#include "routingcore/lannetworks.h"
#include "routingcore/learntroutes.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"
#include "routingcore/routingrulematch.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// A connected tunnel or VPN client as the decision sees its group.
class TRoutingTargetGroup
{
public:
  virtual ~TRoutingTargetGroup() = default;
  virtual int32_t TargetID() const = 0;
  virtual uint16_t DefaultVLANID() const = 0;
  virtual bool AllowsVLAN(uint16_t VLAN) const = 0;
  virtual const std::string& TunnelName() const = 0;

  // The segment a packet of this segment names on the tunnel's wire. The
  // peer tags what arrives untagged with its own segment, so the tunnel's
  // own segment travels untagged, and so does a VLAN let in only because
  // the tunnel has segment 0 and the LAN lets every VLAN use those: the
  // peer, which knows nothing of that VLAN, would drop it tagged. Only the
  // VLANs the tunnel carries keep their tag.
  uint16_t SegmentOnWire(uint16_t Segment) const
  {
    return Segment != DefaultVLANID() && AllowsVLAN(Segment) ? Segment : 0;
  }
  // Moves whenever SegmentOnWire may answer otherwise (the tunnel's VLAN
  // list changed): a flow sender holds its segment on the wire and checks
  // this with every packet, so one compare is what a list change costs.
  uint32_t SegmentsGeneration() const { return FSegmentsGeneration; }

  // The engine that made the group, as it stamped it at creation: an engine
  // knows its own groups by this handle alone, without a type test on every
  // packet. Null for a group no engine made.
  const void* Engine() const { return FEngine; }

protected:
  TRoutingTargetGroup() = default;
  explicit TRoutingTargetGroup(const void* Engine) : FEngine(Engine) {}
  void SegmentsChanged() { ++FSegmentsGeneration; }

private:
  const void* FEngine = nullptr;
  uint32_t FSegmentsGeneration = 0;
};

struct TRoutedFlow
{
  TFlowKey Key;
  void* SourceHost = nullptr;
  void* DestinationHost = nullptr;
  uint32_t SenderFlowID = 0;
  TRoutingTargetGroup* TargetGroup = nullptr;
  TRoutingTargetGroup* SourceGroup = nullptr;
  int32_t TrafficClassID = -1;
  int32_t RuleNo = -1;
  int32_t SourceTarget = -1;
  int32_t Target = -1;
  TRoutedFlow* ReverseFlow = nullptr;
  uint8_t State = 0;     // 0 one-way, 1 both directions seen, 2 closing
  uint8_t Direction = 0; // 1 local->remote, 2 remote->remote, 3 remote->local, 4 local->local, 0 dropped
  bool FinSeen = false;
  uint8_t BulkState = 0; // 0 undecided, 1 bulk bonded, 2 not
  uint32_t LastDecisionTick = 0;
  uint32_t SenderState = 0;
};

enum TFlowIdleList : uint8_t
{
  ilTwoSeconds = 0,
  ilFiveSeconds = 1,
  ilTenSeconds = 2,
  ilFifteenSeconds = 3,
  ilThirtySeconds = 4,
  ilThreeMinutes = 5,
  ilHalfHour = 6,
  ilHour = 7,
};

// The flow table as the decision uses it.
class TRoutingFlowTable
{
public:
  virtual ~TRoutingFlowTable() = default;
  virtual TRoutedFlow* GetFlow(const TFlowKey& Key) = 0;
  virtual TRoutedFlow* AllocFlowRecord() = 0;
  // Registers the record under its key.
  virtual void AddFlow(TRoutedFlow* Flow) = 0;
  virtual TRoutedFlow* TouchFlow(const TFlowKey& Key) = 0;
  virtual void MoveFlowToList(TRoutedFlow* Flow, uint8_t List) = 0;
};

// What the decision needs from the rest of the routing core: connected
// groups, VPN client addresses, the default target, host statistics and
// the bulk-bonding side. The defaults describe a core without tunnels.
class TFlowRouterHooks
{
public:
  virtual ~TFlowRouterHooks() = default;
  virtual TRoutingTargetGroup* FindGroup(int32_t /*TargetID*/) { return nullptr; }
  // Network-order IPv4 address of a VPN client; VLAN 0 asks the index
  // without segment.
  virtual TRoutingTargetGroup* FindClientGroup(uint32_t /*Address*/, uint16_t /*VLAN*/) { return nullptr; }
  virtual TRoutingTargetGroup* FindClientGroupByAddress(uint32_t /*Address*/) { return nullptr; }
  virtual int32_t CurrentDefaultTarget() { return -1; }
  // Null refuses the flow (table full, host blocked). Address: 16 bytes.
  virtual void* GetHostStats(const uint8_t* /*Address*/, uint32_t /*Size*/, THostRole /*Role*/, bool /*IPv6*/)
  {
    return this;
  }
  virtual void ReleaseHostFlow(void* /*Host*/) {}
  virtual void TouchHost(void* /*Host*/, uint32_t /*Tick*/) {}
  // WAN optimiser admission of a host's flow; Force raises the count
  // without a test.
  virtual bool AdmitBulkFlow(void* /*Host*/, bool /*Force*/) { return false; }
  virtual void ReleaseBulkCount(void* /*Host*/) {}
  // The peer stopped carrying a bulk-bonded flow.
  virtual void ReleaseBulkFlow(TRoutedFlow* /*Flow*/) {}
  virtual void UpdateBulkFlowKeys(TRoutedFlow* /*Reverse*/, TRoutedFlow* /*Flow*/, bool /*Sender*/) {}
  virtual bool OwnsBulkFlow(TRoutedFlow* /*Flow*/) { return false; }
  // The class of a flow logs its new connections; its name then.
  virtual bool LogsNewConnections(TRoutingTargetGroup* /*Group*/, int32_t /*ClassID*/, std::string& /*Name*/)
  {
    return false;
  }
  // The four NAT processors forget the flow.
  virtual void RemoveNATFlow(const TFlowKey& /*Key*/) {}
};

// Packet flag bits the decision reads and clears.
inline constexpr uint32_t pfBulkBonding = 0x2;

class TFlowRouter
{
public:
  static constexpr uint32_t RedecideTicks = 21;

  TFlowRouter(TRoutingFlowTable& Flows, TLANNetworks& Networks, TFlowRouterHooks& Hooks, int32_t LANTargetID,
              int32_t RouterServicesTargetID, const std::atomic<uint32_t>* Tick = nullptr,
              const TClockSource& Clock = TClockSource::Real());

  // True: the packet goes on along Flow->Target. False: the caller releases
  // it; Flow is set whenever a flow exists (null when the hosts refused).
  bool RouteFlow(TPacketBuffer& Packet, int32_t SourceTarget, uint16_t VLAN, TRoutedFlow*& Flow);
  void MarkFlowDropped(TRoutedFlow& Flow);
  bool MayFlowExpire(TRoutedFlow& Flow);
  void OnFlowFreed(TRoutedFlow& Flow);

  // The routing rules' AllowRouteBack.
  void SetWANRouteBack(bool Allowed) { FWANRouteBack = Allowed; }
  // The rules of the shared list, in list order.
  void SetRoutingRules(std::vector<TRoutingRuleMatch> Rules) { FRules = std::move(Rules); }
  // The networks learnt from the peers (the caller keeps the table alive
  // until it sets another); a learnt network wins over the rules only with a
  // longer prefix.
  void SetLearntRoutes(const TLearntRouteTable* Routes) { FLearnt = Routes; }

  bool IsLocal(int32_t Target) const { return Target == FLANTargetID || Target == FRouterServicesTargetID; }

private:
  // Step 5: the target and the routing VLAN; false when refused.
  bool ChooseTarget(TPacketBuffer& Packet, TRoutedFlow& Flow, int32_t SourceTarget, uint16_t VLAN, bool IsNew,
                    bool IPv6, int32_t& Target, uint16_t& RoutingVLAN);
  void LinkNewFlow(TPacketBuffer& Packet, TRoutedFlow& Flow, int32_t SourceTarget, uint16_t RoutingVLAN);
  void DecideBulkState(TPacketBuffer& Packet, TRoutedFlow& Flow);
  void FileByProtocol(TRoutedFlow& Flow, uint8_t Protocol, uint8_t TCPFlags, bool DNS);

  TRoutingFlowTable& FFlows;
  TLANNetworks& FNetworks;
  TFlowRouterHooks& FHooks;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  const std::atomic<uint32_t>* FTick;
  TRateLimitedLog FLog;
  bool FWANRouteBack = false;
  std::vector<TRoutingRuleMatch> FRules;
  const TLearntRouteTable* FLearnt = nullptr;
};

} // namespace corvalin
