#include "bonding/bondingengine.h"

#include "appliance/tickcount.h"
#include "bonding/flowclassification.h"
#include "foundation/cpuaffinity.h"
#include "foundation/log.h"
#include "routingcore/channelside.h"
#include "routingcore/hoststatistics.h"
#include "routingcore/routingcorethread.h"
#include "tunnels/targettraffictotals.h"

#include <algorithm>
#include <exception>
#include <string>

namespace corvalin
{

TBondingEngine::TBondingEngine(const TBondingEngineOptions& Options)
    : FClock(Options.Clock != nullptr ? *Options.Clock : TClockSource::Real()),
      FRandom(Options.Random != nullptr ? *Options.Random : TRandomSource::Real()),
      FTick(Options.Tick != nullptr ? Options.Tick : &TickCount100ms),
      FFlowTable(FTick, Options.MaxFlows, Options.Random, FClock),
      FVisitRestingGroups(Options.VisitRestingGroups),
      FMeterClock(Options.MetersOnEngineClock ? &FClock : nullptr)
{
  FReceiverLimits.PerGroup = Options.MaxReceiversPerGroup;
  FReceiverLimits.HeldBytes = Options.MaxHeldBytesPerReceiver;
  FReceiverBudget.Max = Options.MaxReceivers;
}

TBondingEngine::~TBondingEngine()
{
  // The routing core that set these may be gone already.
  FFlowTable.SetRelease(nullptr);
  FSink = nullptr;
  if (FBulk != nullptr)
    FBulk->SetSink(nullptr);
  // The groups' queues and receivers hold packets of the pools: they go
  // first, and their flows with them.
  while (!FGroups.empty())
  {
    TEngineTunnelGroup& group = *FGroups.begin()->second;
    GroupForgotten(group.Joined());
  }
}

void TBondingEngine::Attach(TPacketMemoryCacheManagers& Packets,
                            TFragmentedPacketMemoryCacheManagers& Fragments, TChannelSide& Side,
                            THostStatistics* Hosts, int32_t RouterServicesTargetID)
{
  FPackets = &Packets;
  FFragments = &Fragments;
  FSide = &Side;
  FHosts = Hosts;
  FRouterServicesTargetID = RouterServicesTargetID;
  FMessages = std::make_unique<TTunnelMessageProtocolManager>(&Packets, FClock);
  FCongestion =
      std::make_unique<TFlowCongestionManager>(*FMessages, Packets, Flows(), TRandomSource::Real(), FClock);
  FEgress = std::make_unique<TEgressScheduler>(Flows(), Packets);
  FEgress->SetResetRouter(FSink);
  FResend = std::make_unique<TRetransmissionSending>(Flows());
}

void TBondingEngine::AttachRoutingCore(TRoutingCoreThread& Thread)
{
  Attach(Thread.Packets(), Thread.Fragments(), Thread.Channels(), &Thread.Hosts(),
         Thread.RouterServicesTargetID());
  SetTrafficTotals(Thread.Traffic());
  FBulkTun = MakeDataPlaneBulkTun(Thread.DataPlane());
  TBulkBondingService::TSetup bulk;
  bulk.Pools = &Thread.Packets();
  bulk.Tun = FBulkTun.get();
  bulk.ProcessorCount = GetCPUCount();
  bulk.Clock = &FClock;
  FBulk = std::make_unique<TBulkBondingService>(bulk);
  FBulk->SetSink(FSink);
  // What other threads hand the groups for a pass must end the loop's
  // sleep: tunnel messages and bulk bonding's group packets.
  SetWaker(&Thread.Loop().Waker());
}

void TBondingEngine::SetWaker(TLoopWake* Waker)
{
  FWaker = Waker;
  FBulkRingsSeen = UINT64_MAX;
  if (FMessages != nullptr)
    FMessages->SetWaker(Waker);
  for (TEngineTunnelGroup* group : FGroupOrder)
    group->Bonding().BulkPackets().SetWaker(Waker);
}

void TBondingEngine::SetPacketSink(TTunnelPacketSink* Sink)
{
  FSink = Sink;
  if (FBulk != nullptr)
    FBulk->SetSink(Sink);
  if (FEgress != nullptr)
    FEgress->SetResetRouter(Sink);
}

void TBondingEngine::TTotalsCounter::CountTraffic(int32_t Source, int32_t Destination,
                                                  int64_t BytesWithOverhead, int64_t Bytes, int64_t Packets)
{
  if (Totals != nullptr)
    Totals->CountTraffic(Source, Destination, BytesWithOverhead, Bytes, Packets);
}

bool TBondingEngine::Enqueue(TEngineTunnelGroup& Group, TPacketFlow& Flow, TPacketBuffer* Packet)
{
  Flow.AccountingSource = Flow.SourceTarget;
  Flow.AccountingDestination = Flow.Target;
  return Group.Bonding().EnqueuePacket(&Flow, Packet);
}

TEngineTunnelGroup* TBondingEngine::FindEngineGroup(int32_t TargetID) const
{
  const auto it = FGroups.find(TargetID);
  return it != FGroups.end() ? it->second.get() : nullptr;
}

void TBondingEngine::Release(TPacketBuffer* Packet, int32_t Reason)
{
  if (Packet == nullptr)
    return;
  FDeliveryReleases.Count(Reason);
  if (FPackets != nullptr)
    FPackets->FreePacket(Packet, Reason);
}

// Groups and channels.

void TBondingEngine::GroupCreated(TJoinedTunnelGroup& Joined)
{
  if (FPackets == nullptr)
  {
    Log(lsCritical,
        "[VPN] [" + Joined.TunnelName + "] Bonding engine not attached, tunnel carries no traffic");
    return;
  }
  // A group of the same target left behind is replaced.
  if (TEngineTunnelGroup* old = FindEngineGroup(Joined.TargetID()))
    GroupForgotten(old->Joined());
  TEngineGroupContext context{FPackets, FFragments, &FDictionaries, &FCodecs,
                              FSide,    &FClock,    FTick,          &FRandom};
  context.MeterClock = FMeterClock;
  context.Faults = &FFaults;
  context.ReceiverLimits = FReceiverLimits;
  context.ReceiverBudget = &FReceiverBudget;
  context.Engine = this;
  context.Active = &FActive;
  FActive.Reserve(FGroups.size() + 1);
  auto group = std::make_unique<TEngineTunnelGroup>(Joined, context);
  group->Bonding().BulkPackets().SetWaker(FWaker);
  group->Bonding().SetTrafficCounter(&FCounter);
  group->Bonding().SetFlowTable(&Flows());
  group->Bonding().AttachFlowCongestion(FCongestion.get());
  Joined.Bonding = group.get();
  if (FBulk != nullptr)
    FBulk->GroupCreated(*group);
  FBondingGroups.push_back(&group->Bonding());
  FGroupOrder.push_back(group.get());
  FActive.Mark(*group);
  FGroups[Joined.TargetID()] = std::move(group);
  ++FGroupsChanged;
}

void TBondingEngine::GroupForgotten(TJoinedTunnelGroup& Joined)
{
  TEngineTunnelGroup* group = Of(Joined);
  if (group == nullptr)
    return;
  // Its bulk connections go first: they use the group's queue.
  if (FBulk != nullptr)
    FBulk->GroupForgotten(*group);
  // No flow may keep pointing at the group or its queues.
  Flows().ForgetTunnelGroup(&group->Bonding(), group);
  std::erase(FBondingGroups, &group->Bonding());
  std::erase(FGroupOrder, group);
  FActive.Remove(*group);
  ++FGroupsChanged;
  Joined.Bonding = nullptr;
  const auto it = FGroups.find(group->TargetID());
  if (it != FGroups.end() && it->second.get() == group)
    FGroups.erase(it);
}

void TBondingEngine::ChannelJoined(TJoinedTunnelGroup& Joined, TChannelConnection& Connection)
{
  if (TEngineTunnelGroup* group = Of(Joined))
    group->AddChannel(Connection);
}

void TBondingEngine::ChannelLeft(TJoinedTunnelGroup& Joined, TChannelConnection& Connection)
{
  if (TEngineTunnelGroup* group = Of(Joined))
    group->RemoveChannel(Connection);
}

void TBondingEngine::TargetUp(TJoinedTunnelGroup& Joined)
{
  // A tunnel back from losing every channel may come with changed settings.
  if (TEngineTunnelGroup* group = Of(Joined))
  {
    group->SyncTunnelSetting();
    FActive.Mark(*group);
  }
}

void TBondingEngine::ChannelSilent(TJoinedTunnelGroup& Joined)
{
  // The pass takes the silent channel out and sends its pieces again.
  if (TEngineTunnelGroup* group = Of(Joined))
    FActive.Mark(*group);
}

// Send road.

void TBondingEngine::ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer& Packet)
{
  TEngineTunnelGroup* group = Own(Flow.TargetGroup);
  TPacketFlow& flow = TEngineFlowTable::Of(Flow);
  flow.Group = group != nullptr ? &group->Bonding() : nullptr;
  if (group == nullptr || FHosts == nullptr)
    return;
  int32_t rule = -1;
  if (corvalin::ClassifyFlow(flow, Packet, *FHosts, Now(), &rule) != nullptr)
    flow.RuleNo = rule;
}

bool TBondingEngine::EnqueueToGroup(TRoutingTargetGroup& Target, TRoutedFlow& Flow, TOwnedPacket& Packet)
{
  TEngineTunnelGroup* group = Own(&Target);
  if (group == nullptr)
  {
    FRefused.Count();
    return false;
  }
  TPacketFlow& flow = TEngineFlowTable::Of(Flow);
  flow.Group = &group->Bonding();
  if (Packet.HandOver([&](TPacketBuffer* P) { return Enqueue(*group, flow, P); }))
    return true;
  FRefused.Count();
  return false;
}

template <class TVisit>
void TBondingEngine::ForGroups(TVisit Visit)
{
  if (FVisitRestingGroups)
  {
    for (TEngineTunnelGroup* group : FGroupOrder)
      Visit(*group);
    return;
  }
  // By index: a visit may list more groups (a packet routed from one
  // tunnel into another), which are visited in the same walk.
  for (size_t i = 0; i < FActive.Size(); ++i)
    if (TEngineTunnelGroup* group = FActive.At(i))
      Visit(*group);
}

void TBondingEngine::ListGroupsWithBulkPackets()
{
  // The count is read before the queues: a packet queued after this look
  // rings again and is found at the next.
  if (FWaker != nullptr)
  {
    const uint64_t rings = FWaker->Rings();
    if (rings == FBulkRingsSeen)
      return;
    FBulkRingsSeen = rings;
  }
  for (TEngineTunnelGroup* group : FGroupOrder)
    if (group->Bonding().BulkPackets().QueuedBytes() != 0)
      FActive.Mark(*group);
}

bool TBondingEngine::EveryBusyGroupListed()
{
  for (TEngineTunnelGroup* group : FGroupOrder)
    if (!group->Listed && !group->Resting())
      return false;
  return true;
}

void TBondingEngine::SendPending()
{
  if (FEgress == nullptr)
    return;
  if (!FMessages->RegistrationClosed())
    FMessages->CloseRegistration();
  ListGroupsWithBulkPackets();
  FCongestion->ProcessPending();
  FMessages->DrainOutgoing(*this);
  // Whether every group rests with no timer running, found on the way (a
  // group off the list rests): Resting answers from it until the next pass
  // or tick.
  bool resting = true;
  ForGroups(
      [&](TEngineTunnelGroup& group)
      {
        // The steps below would find nothing to do.
        const bool atRest = group.AtRest();
        resting = resting && atRest && group.Senders().PendingCount() == 0 &&
                  group.Receivers().TimeoutQueueCount() == 0;
        if (atRest)
          return;
        TConnectedTunnelInterfaceGroup& bonding = group.Bonding();
        group.FollowSilentChannels();
        FResend->SendAcknowledgements(bonding, group.Receivers(), group.DefaultClassID());
        FResend->SendDueRetransmissions(bonding, group.Senders());
        FEgress->TakeQueuedGroupPackets(bonding);
        FEgress->RunEgressScheduler(bonding, group.Senders());
      });
  FRestingAtSend = resting;
  // A group leaves the list once neither the pass nor the millisecond step
  // has anything for it; whatever gives it work lists it again.
  FActive.Prune([](TEngineTunnelGroup& group) { return !group.Resting(); });
}

bool TBondingEngine::Resting()
{
  if (FEgress == nullptr)
    return true;
  // The timers of copies awaiting acknowledgement and of reorder waits are
  // read every millisecond: a group with one running keeps the loop awake,
  // as do tunnel messages and congestion reports waiting for a pass.
  return FRestingAtSend && FMessages->Doorbell().GetCount() == 0 && FCongestion->Idle();
}

void TBondingEngine::SweepTunnelGroups(int64_t ElapsedMs)
{
  if (ElapsedMs <= 0)
    return;
  const uint32_t elapsed = uint32_t(std::min<int64_t>(ElapsedMs, 0x7FFFFFFF));
  // A quiet group off the list is not visited: the sweep's clock tells it
  // what it missed when it wakes.
  FSweep.Advance(elapsed);
  if (FTickSweepDue)
  {
    // The channels' bandwidth and state, the classes and the meters may
    // have moved since a group went quiet: the tick owes each a sweep. A
    // quiet group whose channels stand where its last sweep left them gets
    // that sweep's class part only; a hub's idle groups are nearly all such,
    // and the channel walk was most of the routing core's time after a tick.
    FTickSweepDue = false;
    for (TEngineTunnelGroup* group : FGroupOrder)
    {
      TConnectedTunnelInterfaceGroup& bonding = group->Bonding();
      if (bonding.SweepQuiet && !FSweep.SweepSettledGroup(bonding))
        bonding.WakeSweep();
    }
  }
  ForGroups([&](TEngineTunnelGroup& group) { FSweep.Visit(group.Bonding(), elapsed); });
  // The millisecond step of the groups: pieces that waited long enough for
  // their acknowledgement, and flows whose reorder wait ran out.
  ForGroups(
      [&](TEngineTunnelGroup& group)
      {
        group.Senders().CollectDueRetransmissions();
        DeliverExpiredReceivers(group);
      });
}

void TBondingEngine::Tick(uint32_t CurrentTick)
{
  // What the tick queues waits for the next pass: the loop must not sleep
  // before it.
  FRestingAtSend = false;
  FTickSweepDue = true;
  for (TEngineTunnelGroup* group : FGroupOrder)
    group->Tick(CurrentTick);
  if (FBulk != nullptr)
    FBulk->Tick();
  Flows().ExpireFlows();
}

// Receive road.

void TBondingEngine::ReceiveSlice(TJoinedTunnelGroup& Joined, const TTunnelHeader& Header,
                                  const uint8_t* Payload, uint32_t PayloadBytes)
{
  TEngineTunnelGroup* group = Of(Joined);
  if (group == nullptr)
    return;
  // Acknowledgements to send, a reorder wait.
  FActive.Mark(*group);
  group->Receivers().ReceiveSlice(Header, Payload, PayloadBytes);
  DeliverFlowPackets(*group, Header.FlowID);
}

void TBondingEngine::ProcessAckRecords(TJoinedTunnelGroup& Joined, const uint8_t* Packet, uint32_t Length)
{
  if (TEngineTunnelGroup* group = Of(Joined))
  {
    // Pieces an acknowledgement shows lost are due again.
    FActive.Mark(*group);
    group->Senders().ProcessAckRecords(Packet, Length);
  }
}

void TBondingEngine::DeliverFlowPackets(TEngineTunnelGroup& Group, uint32_t FlowID)
{
  // A released packet ends the pass: the packets behind it wait in the
  // receiver for its next delivery.
  while (TPacketBuffer* packet = Group.Receivers().PopDeliverablePacket(FlowID))
  {
    if ((packet->CompressorConfig[0] & 0xF0) != 0 && !UncompressPacket(packet, FCodecs, &FFaults.Undecodable))
    {
      Release(packet, drUndecodable);
      return;
    }
    if ((packet->Flags & pfTunnelMessage) != 0)
    {
      SetFlowKeyTargetID(packet->Hash, Group.TargetID());
      // Which of the peer's message flows it came in: a protocol that sends
      // on more than one tells copies apart by it.
      packet->Hash.Spare = FlowID;
      if (!FMessages->DispatchMessage(packet->MessageProtocol, packet))
      {
        FNoProtocol.Count();
        Release(packet, drNoProtocol);
      }
      continue;
    }
    if (FSink != nullptr)
      FSink->CaptureTunnelPacket(Group.TargetID(), *packet);
    // An untagged packet is routed in the tunnel's own segment.
    if (packet->Hash.Segment == 0)
      packet->Hash.Segment = Group.DefaultVLANID();
    const uint16_t vlan = packet->Hash.Segment;
    if (vlan != Group.DefaultVLANID() && !Group.AllowsVLAN(vlan))
    {
      if (FVLANLog.Allow())
        FVLANLog.Write(lsError, "[VPN] [" + Group.TunnelName() + "] Received packet with VLAN ID " +
                                    std::to_string(vlan) +
                                    " which is not configured for this tunnel, packet dropped.");
      Release(packet, drVLANNotConfigured);
      return;
    }
    if (FSink == nullptr)
    {
      FNoRoute.Count();
      Release(packet, drNoRoute);
      return;
    }
    FSink->RouteTunnelPacket(Group.TargetID(), TOwnedPacket::Adopt(packet));
  }
}

void TBondingEngine::DeliverExpiredReceivers(TEngineTunnelGroup& Group)
{
  uint32_t flowID = 0;
  while (Group.Receivers().PopExpiredReceiver(flowID))
    DeliverFlowPackets(Group, flowID);
}

} // namespace corvalin
