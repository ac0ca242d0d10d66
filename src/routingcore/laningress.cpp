/*
 * Decides what becomes of packets arriving from the LAN, from the router itself and from tunnels.
 * LAN packets are filtered, matched to a flow by the router and have their TTL counted down;
 * SendToTarget then passes them to the LAN, a target group or the router's services. Ownership
 * travels with TOwnedPacket: a packet nobody takes over ends in Free, which counts the reason.
 * ICMP errors re-enter as the router's own packets through RouteOwnPacket, not through the LAN
 * path.
 */
#include "routingcore/laningress.h"

#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

constexpr uint8_t ICMP = 1;
constexpr uint8_t UDP = 17;
constexpr uint8_t ICMPv6 = 58;
constexpr uint8_t TimeExceeded = 11;
constexpr uint8_t DestinationUnreachable = 3;
constexpr uint8_t EchoRequest = 8;
// SendICMPError sets link header pointers 14 and 18 bytes below this offset, so it must not fall
// under 18.
constexpr uint32_t ICMPErrorL3Offset = 80;
constexpr int32_t ICMPErrorParseID = 15;
constexpr int32_t UnpadIPv6ID = 5;

std::string AddressText(const uint8_t* Bytes)
{
  TIPv4orV6Address a;
  std::memcpy(a.Bytes, Bytes, 16);
  return AddressToStr(a);
}

} // namespace

uint8_t DecrementIPv4TTL(uint8_t* IPv4Header)
{
  // The TTL is the high byte of its header word: the checksum, read in
  // memory order, rises by one with the end-around carry.
  uint32_t c = uint32_t(IPv4Header[10]) | uint32_t(IPv4Header[11]) << 8;
  // Adding 2 in the carry test makes 0xFFFE wrap as well: 0x1234 becomes 0x1235, 0xFFFE becomes
  // 0x0000 and 0xFFFF becomes 0x0001.
  c = (c + 1 + ((c + 2) >> 16)) & 0xFFFF;
  IPv4Header[10] = uint8_t(c);
  IPv4Header[11] = uint8_t(c >> 8);
  return --IPv4Header[8];
}

TLANIngress::TLANIngress(TPacketMemoryCacheManagers& Packets, TLANNetworks& Networks, TFlowRouter& Router,
                         TLANDelivery& Delivery, TLANIngressHooks& Hooks, int32_t LANTargetID,
                         int32_t RouterServicesTargetID, const TClockSource& Clock)
    : FPackets(Packets), FNetworks(Networks), FRouter(Router), FDelivery(Delivery), FHooks(Hooks),
      FLANTargetID(LANTargetID), FRouterServicesTargetID(RouterServicesTargetID), FLog("LAN ingress", Clock)
{
}

// Takes the packet by value, so the caller's handle is given up here and must not be used
// afterwards.
void TLANIngress::Free(TOwnedPacket Packet, int32_t Reason)
{
  FReleased.Count(Reason);
  FPackets.FreePacket(std::move(Packet), Reason);
}

bool TLANIngress::ToOwnAddressOnly(const TPacketBuffer& Packet, uint8_t Protocol) const
{
  // UDP 5000 carries the initial LAN set-up, 67 is the DHCP server: those
  // go on to the router's services, the rest of what is sent to a LAN
  // network, broadcast or unspecified address is nobody's. The router's own
  // addresses (LAN address, aliases, tun0) are no such case: the kernel
  // drops what arrives on the LAN port, so their packets reach the services
  // through the routing decision and tun0.
  if (Protocol == UDP && Packet.L4 != nullptr && uint32_t(Packet.L4 - Packet.L3) + 4 <= Packet.Size)
  {
    const uint16_t port = ReadBE16(Packet.L4 + 2);
    if (port == 5000 || port == 67)
      return false;
  }
  return true;
}

void TLANIngress::ProcessLANPacket(TOwnedPacket Packet)
{
  if (!Packet)
    return;
  // Reads the version without a length check, so L3 must already point at a received IP header.
  // Whatever is not version 6 takes the IPv4 path.
  if ((Packet->L3[0] >> 4) == 6)
    ProcessIPv6(std::move(Packet));
  else
    ProcessIPv4(std::move(Packet));
}

void TLANIngress::ProcessIPv6(TOwnedPacket Packet)
{
  if (!UnpadPacket(Packet.Get(), UnpadIPv6ID))
  {
    if (FLog.Allow())
      LogFmt(lsNotice, "Truncated packet  ", int32_t(Packet->L3[6]), " from LAN (",
             AddressText(Packet->L3 + 8), " to ", AddressText(Packet->L3 + 24), ") dropped. ", Packet->Size);
    Free(std::move(Packet), irV6Truncated);
    return;
  }
  Packet->Flags = 0;
  const uint16_t segment = Packet->Hash.Segment;
  // Has to come before the own-address test, which would discard ICMPv6 sent to such an address
  // before the resolver saw it.
  if (Packet->Proto == ICMPv6 &&
      FHooks.OfferToIPv6Resolver(*Packet, segment, Packet->Size - Packet->L3L4HeaderSize + 4))
  {
    Free(std::move(Packet), irV6TakenByResolver);
    return;
  }
  const uint8_t* destination = Packet->L3 + 24;
  if (FNetworks.IsLANOwnIPv6(destination) && ToOwnAddressOnly(*Packet, Packet->L3[6]))
  {
    Free(std::move(Packet), irV6ToOwnAddress);
    return;
  }
  if (--Packet->L3[7] == 0)
  {
    Free(std::move(Packet), irV6HopLimit);
    return;
  }
  TRoutedFlow* flow = nullptr;
  if (!FRouter.RouteFlow(*Packet, FLANTargetID, segment, flow))
  {
    Free(std::move(Packet), irV6Refused);
    return;
  }
  FHooks.ClassifyFlow(*flow, *Packet);
  // On true the packet is gone; on false it is still held here and has to be freed.
  if (SendToTarget(Packet, flow))
    return;
  Free(std::move(Packet), irV6NotTaken);
}

void TLANIngress::ProcessIPv4(TOwnedPacket Packet)
{
  Packet->Flags = 0;
  uint32_t destination;
  std::memcpy(&destination, Packet->L3 + 16, 4);
  const uint8_t protocol = Packet->L3[9];
  if (FNetworks.IsLANOwnIPv4(destination) && ToOwnAddressOnly(*Packet, protocol))
  {
    Free(std::move(Packet), irV4ToOwnAddress);
    return;
  }
  // Runs after the own-address test, which needs the destination as it arrived, and before
  // RouteFlow, so that the flow is looked up with the translated addresses.
  FHooks.TranslateFromLAN(*Packet);
  TRoutedFlow* flow = nullptr;
  if (!FRouter.RouteFlow(*Packet, FLANTargetID, Packet->Hash.Segment, flow))
  {
    Free(std::move(Packet), irV4Refused);
    return;
  }
  // Guards the later reads of the ICMP type at L4[0]: the header must be parsed and its first byte
  // inside the packet.
  const bool isICMP =
      protocol == ICMP && Packet->L4 != nullptr && uint32_t(Packet->L4 - Packet->L3) < Packet->Size;
  // A TTL that arrives as 0 has run out already; counting it down would
  // wrap it to 255 and send the packet on.
  const bool expired = Packet->L3[8] == 0 || DecrementIPv4TTL(Packet->L3) == 0;
  // Packets for the router's own services are not forwarded any further, so a spent TTL does not
  // stop them.
  if (expired && flow->Target != FRouterServicesTargetID)
  {
    // A Time Exceeded message that expires itself gets no answer, so that such errors do not breed
    // new ones.
    if (!(isICMP && Packet->L4[0] == TimeExceeded))
      SendICMPError(*Packet, TimeExceeded, 0);
    Free(std::move(Packet), irV4TTL);
    return;
  }
  FHooks.ClassifyFlow(*flow, *Packet);
  if (SendToTarget(Packet, flow))
    return;
  // Reports only a flow that has no target group. Of the ICMP messages only an echo request is
  // answered, so an error never causes another error here.
  if (flow->TargetGroup == nullptr && (!isICMP || Packet->L4[0] == EchoRequest))
    SendICMPError(*Packet, DestinationUnreachable, 0);
  Free(std::move(Packet), irV4NotTaken);
}

// Routes with the services as the source and leaves the TTL alone. Only trSent means the packet is
// gone; with the other results the caller still owns it.
TTunRouteResult TLANIngress::RouteFromServices(TOwnedPacket& Packet)
{
  TRoutedFlow* flow = nullptr;
  if (!FRouter.RouteFlow(*Packet, FRouterServicesTargetID, Packet->Hash.Segment, flow))
    return trNoRoute;
  FHooks.ClassifyFlow(*flow, *Packet);
  return SendToTarget(Packet, flow) ? trSent : trNotSent;
}

// Frees what was not taken, whereas RouteTunPacket leaves such a packet to its caller.
void TLANIngress::RouteOwnPacket(TOwnedPacket Packet)
{
  Packet->Flags = 0;
  switch (RouteFromServices(Packet))
  {
  case trSent:
    return;
  case trNoRoute:
    return Free(std::move(Packet), irOwnRefused);
  default:
    return Free(std::move(Packet), irOwnNotTaken);
  }
}

TTunRouteResult TLANIngress::RouteTunPacket(TOwnedPacket& Packet)
{
  return RouteFromServices(Packet);
}

void TLANIngress::WriteToLAN(TPacketBuffer& Packet, TRoutedFlow& Flow)
{
  // Must come before delivery: the IPv4 check there tests the checksums and would refuse a packet
  // whose sums are still pending.
  ApplyPendingChecksums(Packet);
  if ((Packet.L3[0] >> 4) == 6)
    FHooks.WriteIPv6ToLAN(Packet, Flow);
  else
    FDelivery.WriteIPv4ToLAN(Packet);
}

// The flow is already known, so nothing is routed again. Packets for the LAN and for the services
// are handled here, and only those for another target go on through SendToTarget.
void TLANIngress::ForwardTunnelPacket(TOwnedPacket Packet, TRoutedFlow* Flow)
{
  if (Flow == nullptr)
  {
    if (FLog.Allow())
      Log(lsError, "Internal error - PacketFlow not assigned");
    return Free(std::move(Packet), irTunnelNotTaken);
  }
  if (Flow->Target == FLANTargetID)
  {
    // The group's delivery offered the packet to capture already.
    WriteToLAN(*Packet, *Flow);
    return Free(std::move(Packet), irTunnelToLAN);
  }
  if (Flow->Target != FRouterServicesTargetID)
  {
    FHooks.ClassifyFlow(*Flow, *Packet);
    if (SendToTarget(Packet, Flow))
      return;
    return Free(std::move(Packet), irTunnelNotTaken);
  }
  // A connection opened from a tunnel towards the router passes the access
  // lists with its first packet; the router's own connections never do.
  if (!ServicesAccessAllowed(*Flow))
    return Free(std::move(Packet), irAccessRefused);
  ApplyPendingChecksums(*Packet);
  FHooks.WriteToServices(*Packet);
  Free(std::move(Packet), irTunnelForServices);
}

bool TLANIngress::ServicesAccessAllowed(const TRoutedFlow& Flow)
{
  // Only a flow in state 0 is put to the access lists; in a later state it passes unasked. The
  // second argument tells the hook whether the flow came from the LAN.
  if (Flow.State != 0 || FHooks.AccessAllowed(Flow.Key, Flow.SourceTarget == FLANTargetID))
    return true;
  ++FAccessRefused;
  if (FLog.Allow())
    Log(lsNotice, "Access to the router's services refused by the access lists: " + FormatFlowKey(Flow.Key));
  return false;
}

// True means the packet has been dealt with, be it written, queued or freed after a refusal; false
// leaves it with the caller.
bool TLANIngress::SendToTarget(TOwnedPacket& Packet, TRoutedFlow* Flow)
{
  if (Flow == nullptr)
  {
    if (FLog.Allow())
      Log(lsError, "Internal error 2 - PacketFlow not assigned");
    return false;
  }
  if (Flow->Target == FLANTargetID)
  {
    // Fills in the checksums before the capture, so that the captured copy shows them as they go
    // out.
    ApplyPendingChecksums(*Packet);
    if (FHooks.CaptureActive())
      FHooks.CapturePacket(*Packet, Flow->Target);
    WriteToLAN(*Packet, *Flow);
    Free(std::move(Packet), irDeliveredToLAN);
    return true;
  }
  if (Flow->Target != FRouterServicesTargetID)
  {
    if (Flow->TargetGroup == nullptr)
    {
      FRouter.MarkFlowDropped(*Flow);
      return false;
    }
    if (FHooks.CaptureActive())
      FHooks.CapturePacket(*Packet, Flow->TargetGroup->TargetID());
    // A group that refuses leaves the packet here to be freed. The result is still true, so
    // ProcessIPv4 sends no unreachable error for it.
    if (!FHooks.EnqueueToGroup(*Flow->TargetGroup, *Flow, Packet))
      Free(std::move(Packet), irGroupRefused);
    return true;
  }
  ApplyPendingChecksums(*Packet);
  // IPv6 asks the access lists as well: a service open to IPv4 sources
  // only must not be reachable over IPv6 from the same place.
  if (!ServicesAccessAllowed(*Flow))
  {
    Free(std::move(Packet), irAccessRefused);
    return true;
  }
  FHooks.WriteToServices(*Packet);
  Free(std::move(Packet), irForServices);
  return true;
}

void TLANIngress::SendICMPError(const TPacketBuffer& Packet, uint8_t Type, uint8_t Code)
{
  const auto& records = FNetworks.Records();
  if (records.empty() || Packet.Size < 20)
    return;
  uint32_t offendingSource;
  std::memcpy(&offendingSource, Packet.L3 + 12, 4);
  uint32_t source = 0;
  if (!ChooseICMPSource(records, offendingSource, Packet.Hash.Segment, source))
    return;
  const uint32_t header = uint32_t(Packet.L3[0] & 0x0F) * 4;
  // The same sum as in BuildICMPError: a 20-byte header and a long packet give 28 + 28 = 56 bytes.
  const uint32_t total = 28 + std::min(header + 8, Packet.Size);
  TOwnedPacket error = TOwnedPacket::Adopt(FPackets.AllocPacket(total, irICMPErrorBuffer));
  if (!error)
    return;
  error->L3 = error->Data() + ICMPErrorL3Offset;
  error->Ethernet = error->L3 - 14;
  error->VLANEthernetHeader = error->L3 - 18;
  error->Flags = 0;
  // BuildICMPError writes both checksums finished, so neither may be marked as pending.
  error->IPChecksumPending = 0;
  error->L4ChecksumPending = 0;
  const uint32_t built =
      BuildICMPError(Packet.L3, Packet.Size, Type, Code, source, error->L3, error->RoomFrom(error->L3));
  error->Size = built;
  if (built == 0 || !ParsePacketHeaders(error.Get(), false, ICMPErrorParseID))
  {
    Free(std::move(error), irICMPErrorUnparsed);
    return;
  }
  // Takes over the offending packet's segment, so that the error is delivered back into the VLAN
  // it came from.
  BuildFlowKey(error->L3, error->L4, error->Hash, Packet.Hash.Segment, error->Size);
  // This route neither counts down the TTL nor calls SendICMPError, so an undeliverable error is
  // freed and cannot cause a further one.
  RouteOwnPacket(std::move(error));
}

} // namespace corvalin
