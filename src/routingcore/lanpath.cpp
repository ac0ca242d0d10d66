/*
 * Joins the flow router, the LAN ingress and the deliveries to NAT, host records and the tunnel
 * engine by implementing the hook interfaces they call back through. Many methods are thin
 * adapters, and those that need the engine, its bulk bonding side or the capturer cope with a null
 * pointer. Packets from tunnels enter at RouteTunnelPacket, which finds the flow, settles bulk
 * bonding, counts traffic and spends a hop before FIngress delivers them. IPv4 packets for the
 * router's services pass through NAT and fragmentation in WriteToServices. The counters are plain
 * integers, so the calls must stay on one thread.
 */
#include "routingcore/lanpath.h"

#include "appliance/tickcount.h"
#include "routingcore/aclprocessor.h"
#include "routingcore/channeldelivery.h"
#include "routingcore/hoststatistics.h"
#include "routingcore/packetcapturer.h"
#include "routingcore/packetpools.h"
#include "routingcore/routingcorenat.h"
#include "tunnels/targettraffictotals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

constexpr uint8_t ICMP = 1;
constexpr uint8_t TCP = 6;
constexpr uint8_t TCPReset = 0x04;
constexpr uint8_t TimeExceeded = 11;

// The ICMP messages the services may get: echo reply, destination
// unreachable, echo request and time exceeded. Redirects and the rest are
// the kernel's business on a router, never its services'.
bool ServicesTakeICMP(uint8_t Type)
{
  return Type == 0 || Type == 3 || Type == 8 || Type == 11;
}

} // namespace

// Members are built in the order the header declares them, not the order listed here. FTick and
// FNoFlows must therefore stay declared before FRouter, and FRouter and FDelivery before FIngress,
// which is given references to both.
TLANPath::TLANPath(TPacketMemoryCacheManagers& Packets, TLANNetworks& Networks, TRoutingCoreNAT& NAT,
                   THostStatistics& Hosts, TTunnelEngine* Engine, TRawPacketInterface& LANTransmit,
                   TTunWriter& Tun, int32_t LANTargetID, int32_t RouterServicesTargetID,
                   const std::atomic<uint32_t>* Tick, const TClockSource& Clock)
    : FPackets(Packets), FNAT(NAT), FHosts(Hosts), FEngine(Engine), FTun(Tun),
      FTick(Tick != nullptr ? Tick : &TickCount100ms),
      FRouter(Engine != nullptr ? Engine->FlowTable() : FNoFlows, Networks,
              static_cast<TFlowRouterHooks&>(*this), LANTargetID, RouterServicesTargetID, FTick, Clock),
      FDelivery(Networks, LANTransmit, static_cast<TLANEgressNAT*>(this), Clock, FTick),
      FIngress(Packets, Networks, FRouter, FDelivery, static_cast<TLANIngressHooks&>(*this), LANTargetID,
               RouterServicesTargetID, Clock),
      FIPv6Delivery(Networks, LANTransmit, *FTick, Clock), FTunFragments(TunMTU, 0),
      FLANTargetID(LANTargetID), FRouterServicesTargetID(RouterServicesTargetID)
{
  // Registering waits for the constructor body, when every member the engine's callbacks use is
  // already built.
  if (FEngine != nullptr)
  {
    FEngine->SetPacketSink(this);
    FEngine->SetFlowRelease(this);
  }
}

// Unregisters so that the engine keeps no pointer to a destroyed path; an engine that was passed
// in must therefore outlive this object.
TLANPath::~TLANPath()
{
  if (FEngine != nullptr)
  {
    FEngine->SetPacketSink(nullptr);
    FEngine->SetFlowRelease(nullptr);
  }
}

bool TLANPath::TranslateTunPacket(TPacketBuffer& Packet)
{
  return FNAT.TranslateTunPacket(Packet);
}

void TLANPath::RouteTunnelPacket(int32_t SourceTarget, TOwnedPacket Packet)
{
  if (!Packet)
    return;
  TRoutedFlow* flow = nullptr;
  // The cheap checks come first: without L3, or with fewer than the 20 bytes of a minimal IPv4
  // header, the router is never asked. A packet that passes leaves RouteFlow with flow set, which
  // the code below relies on.
  if (Packet->L3 == nullptr || Packet->Size < 20 ||
      !FRouter.RouteFlow(*Packet, SourceTarget, Packet->Hash.Segment, flow))
  {
    ++FTunnelRefused;
    FPackets.FreePacket(std::move(Packet), TunnelPacketRefused);
    return;
  }
  // What the peer's bulk bonding sent goes to this side's; what it does not
  // take ends bulk bonding for the connection and goes on as it is.
  if ((Packet->Flags & pfBulkBonding) != 0 && flow->Direction != 2)
  {
    TBulkBondingSide* bulk = Bulk();
    // HandOver returning true means the bulk side now owns the packet, so it must not be touched
    // again. That path returns before the traffic count and the hop check.
    if (bulk != nullptr &&
        Packet.HandOver([&](TPacketBuffer* P) { return bulk->TakeTunnelPacket(SourceTarget, P); }))
      return;
    StopBulkFlow(*flow);
    if (flow->ReverseFlow != nullptr && flow->ReverseFlow->BulkState == 1)
      StopBulkFlow(*flow->ReverseFlow);
    // With the flags cleared, the packet continues below as an ordinary one.
    Packet->Flags &= ~(pfBulkBonding | pfTunnelMessage);
  }
  // A packet bound for another tunnel is counted by that tunnel's group
  // when it queues it; counting it here as well would count it twice.
  if (FTraffic != nullptr && flow->TargetGroup == nullptr)
    FTraffic->CountTraffic(flow->SourceTarget, flow->Target, Packet->Size, Packet->Size, 1);
  // The hop is spent after the traffic count, so a packet that runs out here has already been
  // counted as traffic.
  switch (SpendTunnelHop(Packet->L3, Packet->Size, flow->Target == FRouterServicesTargetID))
  {
  case hrForward:
    break;
  case hrTimeExceeded:
    // The error is made from the packet itself, so it must be sent before the packet is freed; the
    // fall through then counts and frees it.
    FIngress.SendICMPError(*Packet, TimeExceeded, 0);
    [[fallthrough]];
  case hrTTLExhausted:
    ++FHopsExhausted;
    FPackets.FreePacket(std::move(Packet), DropTTLExhausted);
    return;
  case hrHopLimitExhausted:
    ++FHopsExhausted;
    FPackets.FreePacket(std::move(Packet), DropHopLimitExhausted);
    return;
  case hrMalformed:
    ++FTunnelRefused;
    FPackets.FreePacket(std::move(Packet), TunnelPacketRefused);
    return;
  }
  FIngress.ForwardTunnelPacket(std::move(Packet), flow);
}

TRoutedFlow* TLANPath::RouteQueuedReset(TPacketBuffer& Packet)
{
  // The flags are byte 13 of the TCP header, so 14 bytes of it must lie inside the packet. With a
  // 20-byte IP header, Size must be at least 34. The check that L4 is not before L3 keeps the
  // unsigned difference from wrapping.
  if (Packet.L3 == nullptr || Packet.L4 == nullptr || Packet.Proto != TCP || Packet.L4 < Packet.L3 ||
      uint32_t(Packet.L4 - Packet.L3) + 14 > Packet.Size || (Packet.L4[13] & TCPReset) == 0)
    return nullptr;
  TRoutedFlow* flow = nullptr;
  // The reset is routed as if it came from the LAN. Only the flow is returned; the packet is
  // neither sent nor freed here.
  if (!FRouter.RouteFlow(Packet, FLANTargetID, Packet.Hash.Segment, flow) || flow == nullptr)
    return nullptr;
  ClassifyFlow(*flow, Packet);
  return flow;
}

void TLANPath::CaptureTunnelPacket(int32_t SourceTarget, const TPacketBuffer& Packet)
{
  if (CaptureActive())
    FCapturer->CapturePacket(SourceTarget, Packet);
}

bool TLANPath::CaptureActive()
{
  return FCapturer != nullptr && FCapturer->Active();
}

void TLANPath::CapturePacket(const TPacketBuffer& Packet, int32_t TargetID)
{
  if (FCapturer != nullptr)
    FCapturer->CapturePacket(TargetID, Packet);
}

bool TLANPath::AccessAllowed(const TFlowKey& Key, bool FromLAN)
{
  // The key holds the port in network order, while the access check is given host order.
  return GetACLProcessor().IsAccessAllowed(Key.Protocol, ntohs(Key.DestinationPort), Key.SourceAddress,
                                           Key.Segment, FromLAN);
}

void TLANPath::TranslateFromLAN(TPacketBuffer& Packet)
{
  FNAT.TranslateLANIngress(Packet);
}

void TLANPath::TranslateToLAN(TPacketBuffer& Packet)
{
  FNAT.TranslateLANEgress(Packet);
}

void TLANPath::ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer& Packet)
{
  if (FEngine != nullptr)
    FEngine->ClassifyFlow(Flow, Packet);
}

bool TLANPath::EnqueueToGroup(TRoutingTargetGroup& Group, TRoutedFlow& Flow, TOwnedPacket& Packet)
{
  return FEngine != nullptr && FEngine->EnqueueToGroup(Group, Flow, Packet);
}

TRoutingTargetGroup* TLANPath::FindGroup(int32_t TargetID)
{
  return FEngine != nullptr ? FEngine->FindGroup(TargetID) : nullptr;
}

TRoutingTargetGroup* TLANPath::FindClientGroup(uint32_t Address, uint16_t VLAN)
{
  // A negative result means no client; 0 counts as a valid target.
  const int32_t target = FClients.Find(Address, VLAN);
  return target >= 0 ? FindGroup(target) : nullptr;
}

TRoutingTargetGroup* TLANPath::FindClientGroupByAddress(uint32_t Address)
{
  const int32_t target = FClients.FindByAddress(Address);
  return target >= 0 ? FindGroup(target) : nullptr;
}

void TLANPath::WriteToServices(TPacketBuffer& Packet)
{
  if (Packet.L3 == nullptr || Packet.Size == 0)
    return;
  if ((Packet.L3[0] >> 4) == 6)
  {
    FTun.WriteTun(Packet.L3, Packet.Size);
    ++FServicesWrites;
    return;
  }
  // The low four bits of the first byte give the header length in 32-bit words: 0x45 gives 20
  // bytes, 0x46 gives 24.
  const uint32_t headerLength = uint32_t(Packet.L3[0] & 0x0F) * 4;
  // The ICMP type is the first byte after the IP header. The length test must come first, because
  // a header that fills the whole packet leaves no type byte to read.
  if (Packet.Size >= 20 && Packet.L3[9] == ICMP &&
      (headerLength >= Packet.Size || !ServicesTakeICMP(Packet.L3[headerLength])))
  {
    ++FServicesRefused;
    return;
  }
  // The packet's key stays as the flow knows it: the services NAT works on
  // a copy.
  TFlowKey key = Packet.Hash;
  const uint32_t bytes = std::min(Packet.Size, Packet.RoomFrom(Packet.L3));
  // The source NAT's reverse translation is tried first, and the port forwarder only sees packets
  // it did not take. A packet neither takes is refused rather than written untranslated.
  if (!FNAT.TunSourceNAT().TranslateReverse(Packet.L3, key, false, bytes) &&
      !FNAT.TunPortForwarder().TranslateForward(Packet.L3, key, false, bytes))
  {
    ++FServicesRefused;
    return;
  }
  TFragmentOutput output = FTunFragments.Output();
  // A false result means no fragments were produced, and the packet is written whole. The
  // fragments sit in the member scratch buffer, so they are written before it is used again. A
  // packet split into three still adds one to FServicesWrites.
  if (FragmentIPv4Packet(Packet.L3, bytes, TunMTU, nullptr, 0, output))
  {
    for (int32_t i = 0; i < output.Count; ++i)
      FTun.WriteTun(FTunFragments.Fragment(output, i), output.Lengths[i]);
  }
  else
    FTun.WriteTun(Packet.L3, bytes);
  ++FServicesWrites;
}

void TLANPath::WriteIPv6ToLAN(TPacketBuffer& Packet, TRoutedFlow&)
{
  FIPv6Delivery.WriteIPv6ToLAN(Packet);
}

bool TLANPath::OfferToIPv6Resolver(TPacketBuffer& Packet, uint16_t Segment, uint32_t)
{
  // The message's length is taken from the packet itself.
  TV6RouteResolver* resolver = FIPv6Delivery.Resolver();
  return resolver != nullptr && OfferICMPv6(*resolver, Packet, Segment);
}

// The returned pointer is an opaque handle that the other host hooks cast back to THostStats, so
// they must be given only pointers from here, or null. A blocked host gives null, just like one
// without a record.
void* TLANPath::GetHostStats(const uint8_t* Address, uint32_t Size, THostRole Role, bool IPv6)
{
  TIPv4orV6Address address;
  // Copies 16 bytes whatever Size or IPv6 says, so the caller's buffer must be that long for IPv4
  // too.
  std::memcpy(address.Bytes, Address, 16);
  THostStats* host = FHosts.GetHostStats(address, Size, Role, IPv6, Now());
  return host != nullptr && !host->Blocked ? host : nullptr;
}

void TLANPath::ReleaseHostFlow(void* Host)
{
  if (Host != nullptr)
    FHosts.ReleaseHostFlow(static_cast<THostStats*>(Host), Now());
}

void TLANPath::TouchHost(void* Host, uint32_t Tick)
{
  if (Host != nullptr)
    static_cast<THostStats*>(Host)->LastActivityTick = Tick;
}

// Force skips the admission check and takes the flow regardless, but a null host is refused even
// then.
bool TLANPath::AdmitBulkFlow(void* Host, bool Force)
{
  if (Host == nullptr)
    return false;
  auto& host = *static_cast<THostStats*>(Host);
  if (!Force)
    return FHosts.AdmitWANOptimizedFlow(host, Now());
  FHosts.ForceWANOptimizedFlow(host);
  return true;
}

void TLANPath::ReleaseBulkCount(void* Host)
{
  if (Host != nullptr)
    FHosts.ReleaseWANOptimizedFlow(*static_cast<THostStats*>(Host));
}

// Gives back both things a bulk flow holds: its place in the source host's count and its entry on
// the bulk side.
void TLANPath::StopBulkFlow(TRoutedFlow& Flow)
{
  Flow.BulkState = 2;
  ReleaseBulkCount(Flow.SourceHost);
  ReleaseBulkFlow(&Flow);
}

// The bulk side knows a flow by its target group and key, so a flow without a group, such as one
// bound for the LAN, has nothing to release.
void TLANPath::ReleaseBulkFlow(TRoutedFlow* Flow)
{
  TBulkBondingSide* bulk = Bulk();
  if (bulk != nullptr && Flow != nullptr && Flow->TargetGroup != nullptr)
    bulk->ReleaseFlow(*Flow->TargetGroup, Flow->Key);
}

bool TLANPath::OwnsBulkFlow(TRoutedFlow* Flow)
{
  TBulkBondingSide* bulk = Bulk();
  return bulk != nullptr && Flow != nullptr && Flow->TargetGroup != nullptr &&
         bulk->OwnsFlow(*Flow->TargetGroup, Flow->Key);
}

void TLANPath::RemoveNATFlow(const TFlowKey& Key)
{
  FNAT.RemoveFlow(Key);
}

} // namespace corvalin
