// The LAN side's second stage and the delivery to a flow's target.
//
// ProcessLANPacket takes a parsed IP packet from the LAN port: packets to
// a LAN network, broadcast or unspecified address are dropped (except UDP
// 67 and 5000, which the router's services answer); those to the router's
// own addresses go on like any other and the routing decision hands them to
// the services through tun0. IPv4 goes through NAT, every packet
// through the routing decision with the LAN as source, then its TTL or hop
// limit is counted down (an IPv4 packet that runs out gets an ICMP Time
// Exceeded, unless it is one itself or is for the router's services), the
// flow is classified and the packet sent to its target. A flow whose tunnel
// lost its group at send time answers the sender with Destination
// Unreachable (for ICMP only echo requests get one).
//
// RouteOwnPacket is the same road for the routing core's own packets (its
// ICMP errors), with the router's services as the source; RouteTunPacket
// for what the services write to tun0. ForwardTunnelPacket delivers a packet
// that came out of a tunnel once its flow is decided.
//
// Every packet taken is either handed on or freed with its release reason,
// counted per reason. Routing core thread only; no exceptions; nothing is
// allocated per packet except the pooled buffer of an ICMP error.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/droptable.h"
#include "routingcore/flowrouter.h"
#include "routingcore/landelivery.h"
#include "routingcore/lannetworks.h"
#include "routingcore/lanreceivehooks.h"
#include "routingcore/ownedpacket.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>

namespace corvalin
{

class TPacketMemoryCacheManagers;

// Release reasons of this stage.
enum TIngressRelease : int32_t
{
  irICMPErrorBuffer = 4, // allocation tag of an ICMP error
  irV6Truncated = 35,
  irV6TakenByResolver = 44,
  irV6ToOwnAddress = 45,
  irV6HopLimit = 46,
  irV6Refused = 48,
  irV6NotTaken = 49,
  irV4ToOwnAddress = 57,
  irV4TTL = 58,
  irV4Refused = 60,
  irV4NotTaken = 62,
  irOwnRefused = 63,
  irOwnNotTaken = 64,
  irICMPErrorUnparsed = 65,
  irTunnelToLAN = 72,
  irTunnelForServices = 73,
  irTunnelNotTaken = 74,
  irDeliveredToLAN = 75,
  irForServices = 76,
  irGroupRefused = 77,
  irAccessRefused = 97,
};

// Every way a packet leaves the stage (irICMPErrorBuffer tags an allocation
// and never frees one).
inline constexpr TDropReason IngressReleases[] = {
    {irV6Truncated, "V6Truncated", "IPv6 packet shorter than its payload length, dropped"},
    {irV6TakenByResolver, "V6TakenByResolver",
     "ICMPv6 the LAN's IPv6 resolver took (neighbour or router discovery)"},
    {irV6ToOwnAddress, "V6ToOwnAddress", "IPv6 to a LAN network or broadcast address, dropped"},
    {irV6HopLimit, "V6HopLimit", "IPv6 hop limit ran out, dropped"},
    {irV6Refused, "V6Refused", "IPv6 the routing decision refused"},
    {irV6NotTaken, "V6NotTaken", "IPv6 whose target had no group or way to take it"},
    {irV4ToOwnAddress, "V4ToOwnAddress", "IPv4 to a LAN network or broadcast address, dropped"},
    {irV4TTL, "V4TTL", "IPv4 TTL ran out; a time exceeded error went back"},
    {irV4Refused, "V4Refused", "IPv4 the routing decision refused"},
    {irV4NotTaken, "V4NotTaken", "IPv4 whose target had no group; an unreachable error went back"},
    {irOwnRefused, "OwnRefused", "a packet of the router's own the routing decision refused"},
    {irOwnNotTaken, "OwnNotTaken", "a packet of the router's own whose target did not take it"},
    {irICMPErrorUnparsed, "ICMPErrorUnparsed", "an ICMP error the router built could not be parsed again"},
    {irTunnelToLAN, "TunnelToLAN", "a tunnel's packet written to the LAN (delivered, not a drop)"},
    {irTunnelForServices, "TunnelForServices", "a tunnel's packet copied to tun0 (delivered, not a drop)"},
    {irTunnelNotTaken, "TunnelNotTaken", "a tunnel's packet without a flow or a target that took it"},
    {irDeliveredToLAN, "DeliveredToLAN", "written to the LAN (delivered, not a drop)"},
    {irForServices, "ForServices", "copied to tun0 (delivered, not a drop)"},
    {irGroupRefused, "GroupRefused", "the tunnel group's queues refused it (admission, full queue)"},
    {irAccessRefused, "AccessRefused",
     "a new connection to the router's own services that their access lists refused, dropped"},
};

// What the stage hands on to the rest of the routing core. None may throw.
class TLANIngressHooks
{
public:
  virtual ~TLANIngressHooks() = default;
  // ICMPv6 for the LAN's IPv6 resolver (neighbour and router discovery);
  // true when it took the message.
  virtual bool OfferToIPv6Resolver(TPacketBuffer& /*Packet*/, uint16_t /*Segment*/, uint32_t /*Length*/)
  {
    return false;
  }
  // The LAN source NAT's reverse translation, else the LAN port forwarder's
  // forward one.
  virtual void TranslateFromLAN(TPacketBuffer& /*Packet*/) {}
  virtual void ClassifyFlow(TRoutedFlow& /*Flow*/, TPacketBuffer& /*Packet*/) {}
  // The group's class queue takes the packet (Packet comes back empty);
  // false when it refuses it.
  virtual bool EnqueueToGroup(TRoutingTargetGroup& Group, TRoutedFlow& Flow, TOwnedPacket& Packet) = 0;
  // The access lists of the router's services for a connection opened
  // towards the router (IPv4 and IPv6, from the LAN or a tunnel).
  virtual bool AccessAllowed(const TFlowKey& /*Key*/, bool /*FromLAN*/) { return true; }
  // Copies to tun0; the caller keeps the buffer.
  virtual void WriteToServices(TPacketBuffer& Packet) = 0;
  virtual void WriteIPv6ToLAN(TPacketBuffer& /*Packet*/, TRoutedFlow& /*Flow*/) {}
  virtual bool CaptureActive() { return false; }
  virtual void CapturePacket(const TPacketBuffer& /*Packet*/, int32_t /*TargetID*/) {}
};

class TLANIngress
{
public:
  TLANIngress(TPacketMemoryCacheManagers& Packets, TLANNetworks& Networks, TFlowRouter& Router,
              TLANDelivery& Delivery, TLANIngressHooks& Hooks, int32_t LANTargetID,
              int32_t RouterServicesTargetID, const TClockSource& Clock = TClockSource::Real());

  void ProcessLANPacket(TOwnedPacket Packet);
  void RouteOwnPacket(TOwnedPacket Packet);
  // A packet from tun0, translated; taken over only on trSent.
  TTunRouteResult RouteTunPacket(TOwnedPacket& Packet);
  // A packet that left a tunnel, its flow decided.
  void ForwardTunnelPacket(TOwnedPacket Packet, TRoutedFlow* Flow);
  // True when the packet was consumed (written and freed, or queued; Packet
  // comes back empty); false when the flow's tunnel has no group (the caller
  // keeps it).
  bool SendToTarget(TOwnedPacket& Packet, TRoutedFlow* Flow);
  // An ICMP error about the IPv4 packet, from the router's LAN address.
  void SendICMPError(const TPacketBuffer& Packet, uint8_t Type, uint8_t Code);

  int64_t Released(int32_t Reason) const { return int64_t(FReleased.Counted(Reason)); }
  const TDropTable& Releases() const { return FReleased; }
  // Connections towards the router that the services' access lists refused.
  int64_t AccessRefused() const { return FAccessRefused; }

private:
  void ProcessIPv4(TOwnedPacket Packet);
  void ProcessIPv6(TOwnedPacket Packet);
  void Free(TOwnedPacket Packet, int32_t Reason);
  bool ToOwnAddressOnly(const TPacketBuffer& Packet, uint8_t Protocol) const;
  // Decision with the router's services as source, class, send.
  TTunRouteResult RouteFromServices(TOwnedPacket& Packet);
  void WriteToLAN(TPacketBuffer& Packet, TRoutedFlow& Flow);
  // The access lists, asked only while the flow has seen no answer; a
  // refusal is counted and logged.
  bool ServicesAccessAllowed(const TRoutedFlow& Flow);

  TPacketMemoryCacheManagers& FPackets;
  TLANNetworks& FNetworks;
  TFlowRouter& FRouter;
  TLANDelivery& FDelivery;
  TLANIngressHooks& FHooks;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  TRateLimitedLog FLog;
  TDropTable FReleased{"LAN ingress", IngressReleases};
  int64_t FAccessRefused = 0;
};

// Counts the IPv4 TTL down by one and mends the header checksum to match.
// Returns the new TTL.
uint8_t DecrementIPv4TTL(uint8_t* IPv4Header);

} // namespace corvalin
