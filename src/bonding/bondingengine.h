// The bonding engine as the routing core thread's tunnel engine. It keeps the
// flow table the routing decision works on, one bonding group per joined
// tunnel, and drives the two roads through them:
//
//   send:    EnqueueToGroup -> class queues -> (every pass) acknowledgements,
//            due retransmissions, bulk intake, egress scheduler -> flow
//            senders -> channel connections (flushed by the channel side)
//   receive: ReceiveSlice -> flow receivers -> in-order packets ->
//            TTunnelPacketSink::RouteTunnelPacket; tunnel messages to their
//            protocol; acknowledgements to the flow senders
//
// Timers: every millisecond (the loop's sweep) credits and heaps, then the
// due retransmissions and the receivers whose reorder wait ran out; every
// 100 ms tick the channel records, classes, rules, idle senders and
// receivers, and the flow table's expiry.
//
// Routing core thread only (Attach before the thread starts). Nothing here
// throws, blocks or allocates per packet; drops are counted and logged
// rate-limited.
//
// Bodies: bondingengine.cpp; the sending of tunnel messages
// (SendTunnelMessage) in tunnelmessagesending.cpp.
#pragma once

#include "bonding/activegroups.h"
#include "bonding/bondingsweep.h"
#include "bonding/bulkbondingservice.h"
#include "bonding/egressscheduler.h"
#include "bonding/engineflowtable.h"
#include "bonding/enginegroup.h"
#include "bonding/flowcongestionmanager.h"
#include "bonding/payloadcodecs.h"
#include "bonding/retransmissionsending.h"
#include "bonding/tunnelmessageprotocols.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "routingcore/droptable.h"
#include "routingcore/loopwake.h"
#include "routingcore/ratelimitedlog.h"
#include "routingcore/tunnelengine.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace corvalin
{

class THostStatistics;
class TTargetTrafficTotals;

struct TBondingEngineOptions
{
  const TClockSource* Clock = nullptr;         // the machine's clock when null
  const std::atomic<uint32_t>* Tick = nullptr; // the process tick when null
  uint32_t MaxFlows = TPacketFlowManager::DefaultMaxFlows;
  // The flow table's hash seed and the per-packet draws (WRED drops, the
  // spread of acknowledgements), so that a seeded trace replays; when null
  // the seed comes from the operating system's cryptographic source and the
  // draws from the process generator.
  const TRandomSource* Random = nullptr;
  // Flow receivers (one per flow identifier a peer sends): at most this many
  // per tunnel group and over all groups, each holding at most this many
  // bytes out of order.
  int32_t MaxReceiversPerGroup = TReceiverLimits{}.PerGroup;
  int32_t MaxReceivers = TReceiverBudget{}.Max;
  uint64_t MaxHeldBytesPerReceiver = TRedundantPacketHeap::DefaultMaxHeldBytes;
  // The pass and the millisecond step visit every group, also those at rest
  // and off the list of groups with work (activegroups.h), which changes
  // nothing: tests compare the two walks.
  bool VisitRestingGroups = false;
  // The groups' class meters read the engine's clock (tests that compare
  // engines step by step); off, each meter counts the machine's time.
  bool MetersOnEngineClock = false;
};

// Release reasons of the receive road beside the egress scheduler's, and of
// the router's own tunnel messages that found no way out.
enum TDeliveryReleaseReason : int32_t
{
  drMessageNotSent = -1,
  drNoProtocol = 78,
  drVLANNotConfigured = 79,
  drNoRoute = 82,
  drUndecodable = 86,
};

inline constexpr TDropReason DeliveryReleases[] = {
    {drNoProtocol, "NoProtocol", "tunnel message for a protocol nobody registered"},
    {drVLANNotConfigured, "VLANNotConfigured", "packet on a VLAN the tunnel is not configured for"},
    {drNoRoute, "NoRoute", "no routing core to take the packet"},
    {drUndecodable, "Undecodable", "payload that could not be decompressed"},
    {drMessageNotSent, "MessageNotSent",
     "tunnel message of the router's own without a flow record, a tunnel or room in its queues"},
};

class TBondingEngine final : public TTunnelEngine, private TTunnelGroupList, private TTunnelMessageSender
{
public:
  explicit TBondingEngine(const TBondingEngineOptions& Options = {});
  ~TBondingEngine() override;
  TBondingEngine(const TBondingEngine&) = delete;
  TBondingEngine& operator=(const TBondingEngine&) = delete;

  // What the engine uses of the routing core: its packet pools, its channel
  // side (writes and flushes of channels), its host records (tunnel
  // messages' flows; none: messages cannot be sent) and the router
  // services' target id. Before the first group joins.
  void Attach(TPacketMemoryCacheManagers& Packets, TFragmentedPacketMemoryCacheManagers& Fragments,
              TChannelSide& Side, THostStatistics* Hosts, int32_t RouterServicesTargetID);
  void AttachRoutingCore(TRoutingCoreThread& Thread) override;
  // What other threads ring after they handed the groups work for a pass
  // (tunnel messages, bulk bonding's group packets); without one every pass
  // looks at every group's bulk packets.
  void SetWaker(TLoopWake* Waker);
  // Where the groups count the packets they queue (none: not counted).
  void SetTrafficTotals(TTargetTrafficTotals* Totals) { FCounter.Totals = Totals; }

  TRoutingFlowTable& FlowTable() override { return FFlowTable; }
  void SetFlowRelease(TRoutedFlowRelease* Release) override { FFlowTable.SetRelease(Release); }
  void SetPacketSink(TTunnelPacketSink* Sink) override;
  TRoutingTargetGroup* FindGroup(int32_t TargetID) override { return FindEngineGroup(TargetID); }
  void ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer& Packet) override;
  bool EnqueueToGroup(TRoutingTargetGroup& Group, TRoutedFlow& Flow, TOwnedPacket& Packet) override;
  void SendPending() override;
  bool Resting() override;
  void Tick(uint32_t CurrentTick) override;
  TBulkBondingSide* BulkBonding() override { return FBulk.get(); }

  void GroupCreated(TJoinedTunnelGroup& Group) override;
  void GroupForgotten(TJoinedTunnelGroup& Group) override;
  void ChannelJoined(TJoinedTunnelGroup& Group, TChannelConnection& Connection) override;
  void ChannelLeft(TJoinedTunnelGroup& Group, TChannelConnection& Connection) override;
  void TargetUp(TJoinedTunnelGroup& Group) override;
  void ReceiveSlice(TJoinedTunnelGroup& Group, const TTunnelHeader& Header, const uint8_t* Payload,
                    uint32_t PayloadBytes) override;
  void ProcessAckRecords(TJoinedTunnelGroup& Group, const uint8_t* Packet, uint32_t Length) override;
  void ChannelSilent(TJoinedTunnelGroup& Group) override;
  void SweepTunnelGroups(int64_t ElapsedMs) override;

  // Registration is open until the first pass of the routing core thread.
  TTunnelMessageProtocolManager* MessageProtocols() { return FMessages.get(); }
  TPacketFlowManager& Flows() { return FFlowTable.Flows(); }
  TFlowCongestionManager* FlowCongestion() { return FCongestion.get(); }
  TEngineTunnelGroup* FindEngineGroup(int32_t TargetID) const;
  int32_t GroupCount() const { return static_cast<int32_t>(FGroups.size()); }
  // Packets of the receive road released for want of a route or a sink.
  uint64_t UndeliveredPackets() const { return FNoRoute.Total(); }
  // Packets from a tunnel on a VLAN the tunnel is not configured for.
  uint64_t VLANRefusedPackets() const { return FDeliveryReleases.Counted(drVLANNotConfigured); }
  // The receive road's drops, per reason.
  const TDropTable& DeliveryDrops() const { return FDeliveryReleases; }
  // What the peers sent wrong or too much of, counted per reason.
  const TPeerFaultLogs& PeerFaults() const { return FFaults; }

  // The receive road of one flow: what its receiver gives in order.
  void DeliverFlowPackets(TEngineTunnelGroup& Group, uint32_t FlowID);
  void DeliverExpiredReceivers(TEngineTunnelGroup& Group);
  // The groups with work (activegroups.h), and whether every group that is
  // not resting is among them (the list's promise; tests check it).
  const TActiveGroupList& ActiveGroups() const { return FActive; }
  bool EveryBusyGroupListed();

private:
  const std::vector<TConnectedTunnelInterfaceGroup*>& Groups() const override { return FBondingGroups; }
  uint32_t ChangeCounter() const override { return FGroupsChanged; }
  bool SendTunnelMessage(TTunnelMessageProtocol& Protocol, TPacketBuffer* Packet) override;
  // A routing target group of this engine's making, else null: only this
  // engine stamps its handle, and only on the groups it creates.
  TEngineTunnelGroup* Own(TRoutingTargetGroup* Target) const
  {
    return Target != nullptr && Target->Engine() == this ? static_cast<TEngineTunnelGroup*>(Target) : nullptr;
  }
  static TEngineTunnelGroup* Of(TJoinedTunnelGroup& Group)
  {
    return static_cast<TEngineTunnelGroup*>(Group.Bonding);
  }
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }
  void Release(TPacketBuffer* Packet, int32_t Reason);
  // The groups a pass or a millisecond step visits: every group, or those
  // listed. Each answer holds until the next call.
  template <class TVisit>
  void ForGroups(TVisit Visit);
  // Groups whose bulk packets other threads queued since the last look join
  // the list: a ring of the loop's waker says something was handed over.
  void ListGroupsWithBulkPackets();
  // Into the group's class queues, counted under the flow's two targets.
  static bool Enqueue(TEngineTunnelGroup& Group, TPacketFlow& Flow, TPacketBuffer* Packet);

  struct TTotalsCounter final : TTrafficCounter
  {
    void CountTraffic(int32_t Source, int32_t Destination, int64_t BytesWithOverhead, int64_t Bytes,
                      int64_t Packets) override;
    TTargetTrafficTotals* Totals = nullptr;
  };

  const TClockSource& FClock;
  const TRandomSource& FRandom;
  const std::atomic<uint32_t>* FTick;
  TEngineFlowTable FFlowTable;
  TPeerFaultLogs FFaults{FClock};
  TReceiverLimits FReceiverLimits;
  TReceiverBudget FReceiverBudget;
  TDictionaryMemoryCacheManagers FDictionaries;
  TPayloadCodecs FCodecs;
  TPacketMemoryCacheManagers* FPackets = nullptr;
  TFragmentedPacketMemoryCacheManagers* FFragments = nullptr;
  TChannelSide* FSide = nullptr;
  THostStatistics* FHosts = nullptr;
  int32_t FRouterServicesTargetID = -1;
  TTunnelPacketSink* FSink = nullptr;
  const bool FVisitRestingGroups;
  // Given to the groups' class meters when asked for (null keeps each meter
  // on its own time-stamp counter, as in service).
  const TClockSource* const FMeterClock;
  TTotalsCounter FCounter;
  std::unique_ptr<TTunnelMessageProtocolManager> FMessages;
  std::unique_ptr<TFlowCongestionManager> FCongestion;
  std::unique_ptr<TEgressScheduler> FEgress;
  std::unique_ptr<TRetransmissionSending> FResend;
  TBondingSweep FSweep{this};
  std::map<int32_t, std::unique_ptr<TEngineTunnelGroup>> FGroups;
  std::vector<TConnectedTunnelInterfaceGroup*> FBondingGroups;
  std::vector<TEngineTunnelGroup*> FGroupOrder;
  TActiveGroupList FActive;
  // The waker's ring count at the last look for bulk packets.
  uint64_t FBulkRingsSeen = UINT64_MAX;
  uint32_t FGroupsChanged = 0;
  // The routing core loop's waker, once attached.
  TLoopWake* FWaker = nullptr;
  // The last SendPending found every group at rest with no timer running.
  bool FRestingAtSend = false;
  // A tick since the last sweep: every group is owed one sweep.
  bool FTickSweepDue = false;
  TRateLimitedLog FNoRoute{"Packet from a tunnel dropped, no route", FClock, 1, 5000};
  TRateLimitedLog FVLANLog{"VLAN", FClock};
  TDropTable FDeliveryReleases{"Tunnel delivery", DeliveryReleases};
  TRateLimitedLog FNoProtocol{"Tunnel message dropped, no protocol registered", FClock, 1, 5000};
  TRateLimitedLog FRefused{"Packet for a tunnel refused by its class queues", FClock, 1, 5000};
  // Bulk bonding over the routing core's tun1, once attached to it.
  std::unique_ptr<TBulkBondingTun> FBulkTun;
  std::unique_ptr<TBulkBondingService> FBulk;
};

} // namespace corvalin
