// What the first stage of LAN and tun receive needs from the rest of the
// routing core: the LAN address caches it teaches and consults, the router's
// own addresses, the tun-side NAT, packet capture, and the stages that take
// packets over. The routing core thread implements them as those parts
// arrive; tests record the calls. None of them may throw or block.
#pragma once

#include "routingcore/ownedpacket.h"
#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

// Learning from LAN traffic and the checks that decide whether a LAN source
// may be routed. Addresses are in network order, 4 or 16 bytes; MACs 6.
class TLANLearning
{
public:
  virtual ~TLANLearning() = default;

  // A LAN network (ARP and route cache) exists for the VLAN.
  virtual bool HasLANNetwork(int32_t VLAN) = 0;
  virtual void LearnFromARPReply(int32_t VLAN, const uint8_t* SenderIPv4, const uint8_t* SenderMAC) = 0;
  // An ARP request (Size bytes from the ARP header) that came in VLAN: the
  // routing core answers it where the kernel cannot (vlanarpanswers.h).
  virtual void AnswerARPRequest(int32_t VLAN, const uint8_t* ARP, uint32_t Size) = 0;
  // The LAN route filter flag of the LAN interface.
  virtual bool RouteFilterOn() = 0;
  virtual bool IsIPv4Routable(int32_t VLAN, const uint8_t* Source) = 0;
  virtual void LearnIPv4MAC(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) = 0;
  virtual bool IsIPv6Routable(int32_t VLAN, const uint8_t* Source) = 0;
  virtual void UpdateIPv6Neighbour(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) = 0;
  virtual bool IsRouterOwnIPv4(const uint8_t* Address) = 0;
  virtual bool IsRouterOwnIPv6(const uint8_t* Address) = 0;
};

enum TTunRouteResult : int32_t
{
  trSent = 0,
  trNoRoute = 1, // the routing decision found no target
  trNoFlow = 2,  // classified without a flow; not sent
  trNotSent = 3, // the target did not take it
};

// The stages after the first. A packet handed over by value is taken; one
// lent by reference to a handle is taken when the handle comes back empty.
class TLANReceiveTargets
{
public:
  virtual ~TLANReceiveTargets() = default;

  virtual bool CaptureActive() = 0;
  // Copies the packet for the capture listeners of the target; the caller
  // keeps it.
  virtual void CapturePacket(const TPacketBuffer* Packet, int32_t TargetID) = 0;
  // An ICMPv6 message to a link-local multicast group, which is never
  // routed: neighbour and router discovery are the LAN's IPv6 resolver's.
  // The caller keeps the packet.
  virtual void OfferLinkLocalICMPv6(TPacketBuffer& /*Packet*/, int32_t /*VLAN*/) {}
  // The LAN ingress; takes the packet.
  virtual void ProcessLANPacket(TOwnedPacket Packet) = 0;
  // tun0: the port forwarder's reverse translation, then the tun source
  // NAT's forward one; false when neither took the packet (the caller frees).
  virtual bool TranslateTunPacket(TPacketBuffer* Packet) = 0;
  // tun0: routing decision from the router services, classification and
  // sending; takes the packet only on trSent.
  virtual TTunRouteResult RouteTunPacket(TOwnedPacket& Packet) = 0;
  // tun1: the bulk-bonding socket that owns the ports takes the packet;
  // false when none does (the caller keeps it).
  virtual bool TakeBulkBondingPacket(uint16_t SourcePort, uint16_t DestinationPort, TOwnedPacket& Packet) = 0;
};

} // namespace corvalin
