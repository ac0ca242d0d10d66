/*
 * Takes a packet from its header to a routing target and keeps the answer in a flow record.
 * RouteFlow looks up the key: a flow with a target only gets its hosts and TCP state updated,
 * while an unknown one first claims both hosts and a record. ChooseTarget then picks target and
 * segment, LinkNewFlow registers the flow, pairs it with its opposite direction and has
 * DecideBulkState settle bulk bonding, and FileByProtocol picks the idle list. The two flows of a
 * pair point at each other through ReverseFlow, so a side that goes away must clear the other's
 * pointer. OnFlowFreed gives back what RouteFlow claimed.
 */
#include "routingcore/flowrouter.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
constexpr uint8_t ICMP = 1;
constexpr uint8_t TCPFin = 0x01;
constexpr uint8_t TCPRst = 0x04;
// Port 53 as a little-endian CPU reads it straight from the packet: 53 << 8 is 0x3500, stored as
// the bytes 00 35. It compares with the key's ports without swapping them.
constexpr uint16_t DNSPortNetworkOrder = 53 << 8;

void BothTo(TRoutingFlowTable& Flows, TRoutedFlow& A, TRoutedFlow& B, uint8_t List)
{
  Flows.MoveFlowToList(&A, List);
  Flows.MoveFlowToList(&B, List);
}

} // namespace

// A null Tick selects TickCount100ms. The table, networks, hooks and tick are held by reference or
// pointer, so they must outlive the router.
TFlowRouter::TFlowRouter(TRoutingFlowTable& Flows, TLANNetworks& Networks, TFlowRouterHooks& Hooks,
                         int32_t LANTargetID, int32_t RouterServicesTargetID,
                         const std::atomic<uint32_t>* Tick, const TClockSource& Clock)
    : FFlows(Flows), FNetworks(Networks), FHooks(Hooks), FLANTargetID(LANTargetID),
      FRouterServicesTargetID(RouterServicesTargetID), FTick(Tick != nullptr ? Tick : &TickCount100ms),
      FLog("Routing decision", Clock)
{
}

// Clears the target and sender fields but leaves the key, the hosts and ReverseFlow alone.
// RouteFlow cuts the reverse link afterwards, and the hosts stay claimed until OnFlowFreed.
void TFlowRouter::MarkFlowDropped(TRoutedFlow& Flow)
{
  Flow.Target = -1;
  Flow.TrafficClassID = -1;
  Flow.SenderFlowID = 0;
  Flow.SenderState = 0;
  Flow.TargetGroup = nullptr;
}

// A false result comes with Target -1 on each path, and RouteFlow files the flow as refused by
// that value. Own addresses, LAN destinations and VPN clients return early, so only targets from
// the rules, the learnt networks or the default reach the WAN route-back and VLAN tests.
bool TFlowRouter::ChooseTarget(TPacketBuffer& Packet, TRoutedFlow& Flow, int32_t SourceTarget, uint16_t VLAN,
                               bool IsNew, bool IPv6, int32_t& Target, uint16_t& RoutingVLAN)
{
  Target = -1;
  RoutingVLAN = VLAN;
  // The destination starts at byte 16 in IPv4 and at byte 24 in IPv6. For IPv6 these four bytes
  // belong to the source address and go unused. RouteFlow has already checked that the header is
  // long enough.
  uint32_t destination4 = 0;
  std::memcpy(&destination4, Packet.L3 + 16, 4);
  const uint8_t* destination6 = Packet.L3 + 24;
  const bool own = IPv6 ? FNetworks.IsRouterOwnIPv6(destination6) || FNetworks.IsLANOwnIPv6(destination6)
                        : FNetworks.IsRouterOwnIPv4(destination4) || FNetworks.IsLANOwnIPv4(destination4);
  if (own && SourceTarget != FRouterServicesTargetID)
  {
    Target = FRouterServicesTargetID;
    return true;
  }

  if (FNetworks.IsLANDestination(Flow.Key, SourceTarget))
  {
    if (!FNetworks.AllowRouteBack() && SourceTarget == FLANTargetID)
    {
      if (IsNew && FNetworks.LogRouteBackDrops() && FLog.Allow())
        Log(lsNotice,
            "Flow " + FormatFlowKey(Flow.Key) +
                " is rejected and dropped because route-back is disabled in the LAN configuration and "
                "this flow would go back to the LAN it came from.");
      MarkFlowDropped(Flow);
      return false;
    }
    Target = FLANTargetID;
    return true;
  }

  int32_t ruleLength = 0;
  Target = MatchRoutingRule(FRules.data(), int32_t(FRules.size()), VLAN, Packet, &ruleLength);
  if (FLearnt != nullptr)
  {
    int32_t learntLength = 0;
    const int32_t learnt = FLearnt->Lookup(IPv6, IPv6 ? destination6 : Packet.L3 + 16, VLAN, learntLength);
    // The comparison is strict: a learnt /24 replaces a rule's /16, but at equal length the rule
    // keeps the flow.
    if (learnt != -1 && learntLength > ruleLength)
      Target = learnt;
  }
  if (Target == -1)
  {
    TRoutingTargetGroup* client = nullptr;
    if (!IPv6)
    {
      // The packet's own segment is asked first. VLAN 7 tries 7 and then 0; VLAN 0 tries 0 and
      // then the lookup by address alone.
      client = FHooks.FindClientGroup(destination4, VLAN);
      if (client == nullptr && VLAN != 0)
        client = FHooks.FindClientGroup(destination4, 0);
      if (client == nullptr && VLAN == 0)
        client = FHooks.FindClientGroupByAddress(destination4);
    }
    if (client != nullptr)
    {
      Target = client->TargetID();
      Flow.TargetGroup = client;
      return true;
    }
    Target = FHooks.CurrentDefaultTarget();
  }

  if (Target == FLANTargetID || Flow.TargetGroup != nullptr)
    return true;
  if (!FWANRouteBack && Target == SourceTarget)
  {
    if (IsNew && FLog.Allow())
      Log(lsNotice,
          "Flow " + FormatFlowKey(Flow.Key) +
              " is rejected and dropped because route-back is disabled in the WAN/VPN configuration and "
              "this flow would go back to the tunnel it came from. Do you have a routing loop?");
    Target = -1;
    MarkFlowDropped(Flow);
    return false;
  }
  TRoutingTargetGroup* group = Target != -1 ? FHooks.FindGroup(Target) : nullptr;
  // Having no target at all and having a target without a connected group end the same way,
  // refused without a log line.
  if (group == nullptr)
  {
    MarkFlowDropped(Flow);
    Target = -1;
    return false;
  }
  Flow.TargetGroup = group;
  // A VLAN may use a tunnel of its own segment or one that carries it; with
  // the LAN's consent every VLAN may use a tunnel of segment 0, whose answers
  // come back untagged: the reverse key waits for them in segment 0.
  const bool segmentZeroForAll = group->DefaultVLANID() == 0 && FNetworks.AllVLANsMayTalkToSeg0Tunnels();
  // For a tunnel with default segment 5, VLAN 0 is routed in 5. For a tunnel of segment 0 open to
  // all VLANs, VLAN 7 is routed in 0 unless the tunnel carries 7 itself, in which case it stays 7.
  if (VLAN == 0 || (segmentZeroForAll && !group->AllowsVLAN(VLAN)))
    RoutingVLAN = group->DefaultVLANID();
  else if (!group->AllowsVLAN(VLAN))
  {
    if (IsNew && FLog.Allow())
      LogFmt(lsNotice, "[VPN] [", group->TunnelName(), "] Flow ", FormatFlowKey(Flow.Key),
             " can not be sent to its target tunnel, as it is coming from VLAN ", VLAN,
             " which is not allowed to use the tunnel");
    Target = -1;
    MarkFlowDropped(Flow);
    return false;
  }
  return true;
}

// For flows from a remote side (directions 2 and 3) the peer's packet flag takes part in the
// decision; a flow from local to remote copies its reverse flow, or stays undecided without one.
// Setting BulkState to 1 here goes with one count on SourceHost, which has to be given back when
// the state ends.
void TFlowRouter::DecideBulkState(TPacketBuffer& Packet, TRoutedFlow& Flow)
{
  TRoutedFlow* reverse = Flow.ReverseFlow;
  const bool flagged = (Packet.Flags & pfBulkBonding) != 0;
  auto clearFlags = [&] { Packet.Flags &= ~(pfBulkBonding | pfTunnelMessage); };
  if (Flow.Direction == 2 || Flow.Direction == 3)
  {
    if (reverse == nullptr)
    {
      if (!flagged)
        Flow.BulkState = 2;
      else if (FHooks.AdmitBulkFlow(Flow.SourceHost, false))
        Flow.BulkState = 1;
      else
      {
        Flow.BulkState = 2;
        clearFlags();
      }
    }
    else if (!flagged)
    {
      // The peer stopped carrying the connection by bulk bonding.
      if (reverse->BulkState == 1)
      {
        // The count goes back before both states become 2 below: OnFlowFreed releases it only for
        // state 1, so it would otherwise stay on the host for good.
        FHooks.ReleaseBulkCount(reverse->SourceHost);
        if (reverse->TargetGroup != nullptr)
        {
          FHooks.ReleaseBulkFlow(reverse);
          std::string name;
          if (FHooks.LogsNewConnections(reverse->TargetGroup, reverse->TrafficClassID, name))
            Log(lsInformational, "[VPN] [" + reverse->TargetGroup->TunnelName() +
                                     "] Remote disabled WAN Optimizer for QoS flow: " +
                                     FormatFlowKey(reverse->Key) + " Class " + name);
        }
      }
      Flow.BulkState = reverse->BulkState = 2;
      clearFlags();
    }
    else
    {
      // The second flow of a pair takes over the first one's answer. If that is 1 it is counted
      // without a test, so the limit can't split the pair; otherwise the packet loses its flags.
      Flow.BulkState = reverse->BulkState;
      if (Flow.BulkState == 1)
        FHooks.AdmitBulkFlow(Flow.SourceHost, true);
      else
        clearFlags();
    }
  }
  else if (Flow.Direction == 1 && reverse != nullptr)
  {
    Flow.BulkState = reverse->BulkState;
    if (Flow.BulkState == 1)
      FHooks.AdmitBulkFlow(Flow.SourceHost, true);
  }
  if (reverse != nullptr && Flow.BulkState == 1 && Flow.TargetGroup != nullptr)
    FHooks.UpdateBulkFlowKeys(reverse, &Flow, Flow.Direction == 1 || Flow.Direction == 2);
}

// Flow.Target must be stored before this call, because Direction is derived from it.
void TFlowRouter::LinkNewFlow(TPacketBuffer& Packet, TRoutedFlow& Flow, int32_t SourceTarget,
                              uint16_t RoutingVLAN)
{
  FFlows.AddFlow(&Flow);
  TFlowKey reverseKey;
  ReverseFlowKey(reverseKey, Flow.Key);
  // The opposite flow is looked up in the segment chosen for routing, not the one the packet came
  // in: a VLAN 7 flow moved to segment 0 looks for its partner in 0.
  reverseKey.Segment = RoutingVLAN;
  TRoutedFlow* reverse = FFlows.TouchFlow(reverseKey);
  Flow.ReverseFlow = reverse;
  if (reverse != nullptr)
    reverse->ReverseFlow = &Flow;
  const bool fromLocal = IsLocal(SourceTarget);
  const bool toLocal = IsLocal(Flow.Target);
  // LAN to tunnel gives 1, tunnel to tunnel 2, tunnel to LAN 3, and LAN to the router's own
  // services 4.
  Flow.Direction = fromLocal ? (toLocal ? 4 : 1) : (toLocal ? 3 : 2);
  DecideBulkState(Packet, Flow);
}

// Chooses how long the flow may stay idle. Without a reverse flow it gets a short one-way timeout;
// with one, both records usually move together so that neither half of a connection outlives the
// other by much.
void TFlowRouter::FileByProtocol(TRoutedFlow& Flow, uint8_t Protocol, uint8_t TCPFlags, bool DNS)
{
  TRoutedFlow* reverse = Flow.ReverseFlow;
  if (reverse == nullptr)
  {
    Flow.State = 0;
    FFlows.MoveFlowToList(&Flow, Protocol == UDP && DNS ? ilFiveSeconds : ilThirtySeconds);
    return;
  }
  auto both = [&](uint8_t State, uint8_t List)
  {
    Flow.State = reverse->State = State;
    BothTo(FFlows, Flow, *reverse, List);
  };
  if (Protocol == TCP)
  {
    if ((TCPFlags & TCPFin) != 0)
    {
      // A FIN closes only its own direction. The pair moves to the ten-second list once the other
      // side is closing too, whereas a RST below closes both at once.
      Flow.State = 2;
      if (reverse->State == 2)
        BothTo(FFlows, Flow, *reverse, ilTenSeconds);
    }
    else if ((TCPFlags & TCPRst) != 0)
      both(2, ilTenSeconds);
    else if (Flow.State == 0 || reverse->State == 0)
      both(1, ilHour);
  }
  else if (Protocol == ICMP)
    both(1, ilFifteenSeconds);
  else if (Protocol == UDP && DNS)
    both(1, ilTwoSeconds);
  else
    both(1, ilThreeMinutes);
}

bool TFlowRouter::RouteFlow(TPacketBuffer& Packet, int32_t SourceTarget, uint16_t VLAN, TRoutedFlow*& Flow)
{
  Flow = nullptr;
  if (Packet.L3 == nullptr || Packet.Size < 20)
    return false;
  const bool ipv6 = (Packet.L3[0] >> 4) == 6;
  if (ipv6 && Packet.Size < 40)
    return false;
  const uint8_t protocol = ipv6 ? Packet.L3[6] : Packet.L3[9];
  uint8_t tcpFlags = 0;
  // The flags are byte 13 of the TCP header, so 14 bytes must be present: with a 20-byte IPv4
  // header the packet needs at least 34. A shorter one is routed as if no flag were set.
  if (protocol == TCP && Packet.L4 != nullptr && Packet.L4 >= Packet.L3 &&
      uint32_t(Packet.L4 - Packet.L3) + 14 <= Packet.Size)
    tcpFlags = Packet.L4[13];
  const bool dns = protocol == UDP && (Packet.Hash.SourcePort == DNSPortNetworkOrder ||
                                       Packet.Hash.DestinationPort == DNSPortNetworkOrder);
  const uint32_t now = FTick->load(std::memory_order_relaxed);

  TRoutedFlow* flow = FFlows.GetFlow(Packet.Hash);
  if (flow != nullptr && flow->Target != -1)
  {
    Flow = flow;
    FHooks.TouchHost(flow->SourceHost, now);
    FHooks.TouchHost(flow->DestinationHost, now);
    TRoutedFlow* reverse = flow->ReverseFlow;
    // The pair is shortened to 30 s only when both directions have sent a FIN; a RST does it
    // alone, with 10 s. A packet carrying both bits takes the FIN branch.
    if ((tcpFlags & TCPFin) != 0)
    {
      flow->FinSeen = true;
      if (reverse != nullptr && reverse->FinSeen)
      {
        BothTo(FFlows, *flow, *reverse, ilThirtySeconds);
        flow->State = reverse->State = 2;
      }
    }
    else if ((tcpFlags & TCPRst) != 0 && reverse != nullptr)
    {
      BothTo(FFlows, *flow, *reverse, ilTenSeconds);
      flow->State = reverse->State = 2;
    }
    return true;
  }

  const bool isNew = flow == nullptr;
  if (!isNew)
  {
    Flow = flow;
    // Unsigned subtraction survives the counter's wrap: a last decision at 0xFFFFFFF0 and now 5
    // give 21, so the flow is decided again.
    if (now - flow->LastDecisionTick < RedecideTicks)
      return false;
    flow->LastDecisionTick = now;
  }
  else
  {
    void* source = FHooks.GetHostStats(Packet.Hash.SourceAddress, Packet.Size, hrSource, ipv6);
    if (source == nullptr)
      return false;
    void* destination = FHooks.GetHostStats(Packet.Hash.DestinationAddress, Packet.Size, hrDestination, ipv6);
    if (destination == nullptr)
    {
      // Until the record holds both hosts, nothing else would release them, so each early exit
      // gives back what was claimed so far.
      FHooks.ReleaseHostFlow(source);
      return false;
    }
    flow = FFlows.AllocFlowRecord();
    if (flow == nullptr)
    {
      FHooks.ReleaseHostFlow(source);
      FHooks.ReleaseHostFlow(destination);
      return false;
    }
    *flow = TRoutedFlow{};
    flow->Key = Packet.Hash;
    flow->SourceHost = source;
    flow->DestinationHost = destination;
    flow->SourceTarget = SourceTarget;
    flow->SourceGroup = FHooks.FindGroup(SourceTarget);
    flow->SenderState = 1;
    flow->LastDecisionTick = now;
    Flow = flow;
  }

  int32_t target = -1;
  uint16_t routingVLAN = VLAN;
  const bool result = ChooseTarget(Packet, *flow, SourceTarget, VLAN, isNew, ipv6, target, routingVLAN);
  // Stored before LinkNewFlow, which reads it.
  flow->Target = target;
  if (isNew)
    LinkNewFlow(Packet, *flow, SourceTarget, routingVLAN);

  if (target == -1)
  {
    // The reverse flow must not keep pointing at a record that is freed
    // on its own soon.
    if (flow->ReverseFlow != nullptr && flow->ReverseFlow->ReverseFlow == flow)
      flow->ReverseFlow->ReverseFlow = nullptr;
    flow->State = 0;
    flow->Direction = 0;
    flow->ReverseFlow = nullptr;
    FFlows.MoveFlowToList(flow, ilTwoSeconds);
    return false;
  }
  FileByProtocol(*flow, protocol, tcpFlags, dns);
  return result;
}

// Holds back only a flow whose bulk bonding is still in use: it needs a target group, state 1 on
// each existing side, and a hook that owns one of the two.
bool TFlowRouter::MayFlowExpire(TRoutedFlow& Flow)
{
  TRoutedFlow* reverse = Flow.ReverseFlow;
  if (Flow.TargetGroup == nullptr || Flow.BulkState != 1 || (reverse != nullptr && reverse->BulkState != 1))
    return true;
  return !(FHooks.OwnsBulkFlow(&Flow) || (reverse != nullptr && FHooks.OwnsBulkFlow(reverse)));
}

// Must run once per freed record, while its fields are still intact. Clearing the partner's
// pointer keeps it from reaching a record that may be reused.
void TFlowRouter::OnFlowFreed(TRoutedFlow& Flow)
{
  FHooks.RemoveNATFlow(Flow.Key);
  FHooks.ReleaseHostFlow(Flow.SourceHost);
  FHooks.ReleaseHostFlow(Flow.DestinationHost);
  if (Flow.BulkState == 1)
    FHooks.ReleaseBulkCount(Flow.SourceHost);
  if (Flow.ReverseFlow != nullptr)
    Flow.ReverseFlow->ReverseFlow = nullptr;
}

} // namespace corvalin
