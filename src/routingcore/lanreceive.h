// The first stage of the LAN port and the two tun devices: every frame from
// a receive ring is copied into a packet buffer, checked and parsed, teaches
// the LAN address caches, and goes on to the stage that takes it, or is
// freed with the reason of its drop (counted per reason; nothing logged for
// ordinary refusals, they come at line rate from outside).
//
// Buffer layout (see packetbuffer.h): a LAN frame lies at data offset 14, so
// L3 is at 28 untagged and 32 tagged; a tun packet has L3 at 28 with the
// Ethernet and VLAN header pointers in front of it. Size always counts the
// bytes from L3, and no check reads past the received frame.
//
// Routing core thread only; no exceptions, no allocation beyond the packet
// buffer of the frame.
#pragma once

#include "routingcore/droptable.h"
#include "routingcore/lanreceivehooks.h"
#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

class TPacketMemoryCacheManagers;
class TIPFragmentReassembler;

// Why a received frame was freed (the pools' release reasons).
enum TLANDropReason : int32_t
{
  ldTunNoRoute = 9,
  ldTunNotSent = 10,
  ldTunNotTranslated = 11,
  ldTaggedCheckFailed = 13,
  ldRouterOwnIPv4 = 15,
  ldFragmentTaken = 18, // not a drop: the fragment went to the reassembler
  ldNoL3 = 21,
  ldARPOrUnpadIPv4 = 22,
  ldRouteFilter = 23,
  ldRouterOwnIPv6 = 24,
  ldIPv6LinkLocalMulticast = 25,
  ldUnpadIPv6 = 27,
  ldOtherEtherType = 29,
  ldTaggedParseFailed = 86,
  ldUntaggedCheckFailed = 87,
  ldUntaggedParseFailed = 88,
  ldBulkNoSocket = 93,
  ldTunParseFailed = 95,
  ldBulkParseFailed = 96,
  ldTunIPv6 = 9999,
};

inline constexpr TDropReason LANReceiveDrops[] = {
    {ldTunNoRoute, "TunNoRoute", "tun0 packet the routing decision refused"},
    {ldTunNotSent, "TunNotSent", "tun0 packet whose target did not take it"},
    {ldTunNotTranslated, "TunNotTranslated", "tun0 packet the services NAT could not translate"},
    {ldTaggedCheckFailed, "TaggedCheckFailed", "tagged LAN frame whose IP header failed the checks"},
    {ldRouterOwnIPv4, "RouterOwnIPv4", "IPv4 from one of the router's own addresses"},
    {ldFragmentTaken, "FragmentTaken", "IPv4 fragment copied into the reassembler (not a drop)"},
    {ldNoL3, "NoL3", "LAN packet without a network header (internal error)"},
    {ldARPOrUnpadIPv4, "ARPOrUnpadIPv4",
     "ARP frame (learnt from, then freed) or IPv4 shorter than its header says"},
    {ldRouteFilter, "RouteFilter", "source not routable by the LAN's route filter"},
    {ldRouterOwnIPv6, "RouterOwnIPv6", "IPv6 from one of the router's own addresses"},
    {ldIPv6LinkLocalMulticast, "IPv6LinkLocalMulticast",
     "IPv6 to a link-local multicast group (offered to the resolver)"},
    {ldUnpadIPv6, "UnpadIPv6", "IPv6 shorter than its payload length"},
    {ldOtherEtherType, "OtherEtherType", "frame too short or of another EtherType"},
    {ldTaggedParseFailed, "TaggedParseFailed", "tagged LAN frame whose headers could not be parsed"},
    {ldUntaggedCheckFailed, "UntaggedCheckFailed", "untagged LAN frame whose IP header failed the checks"},
    {ldUntaggedParseFailed, "UntaggedParseFailed", "untagged LAN frame whose headers could not be parsed"},
    {ldBulkNoSocket, "BulkNoSocket", "bulk bonding tun packet without a connection to take it"},
    {ldTunParseFailed, "TunParseFailed", "tun0 packet whose headers could not be parsed"},
    {ldBulkParseFailed, "BulkParseFailed", "bulk bonding tun packet whose headers could not be parsed"},
    {ldTunIPv6, "TunIPv6", "IPv6 from tun0 (the router's services speak IPv4 only)"},
};

// Allocation tags of the frames' packet buffers.
inline constexpr int32_t LANFrameTag = 2;
inline constexpr int32_t TunFrameTag = 5;
inline constexpr int32_t BulkTunFrameTag = 6;

class TLANReceive
{
public:
  TLANReceive(TPacketMemoryCacheManagers& Packets, TIPFragmentReassembler& Reassembler,
              TLANLearning& Learning, TLANReceiveTargets& Targets, int32_t LANTargetID);

  // Ring callbacks: the frame's bytes, its length, the VLAN tag control
  // information the ring reported (0 when none) and the receive hash.
  void OnLANFrame(const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash);
  void OnTunFrame(const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash);
  void OnBulkBondingTunFrame(const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash);

  // Take the packet over. The LAN frame has Ethernet at its first byte and
  // Size covering the whole frame.
  void ProcessLANFrame(TPacketBuffer* Packet, int32_t VLAN);
  void ProcessTunPacket(TPacketBuffer* Packet);
  void ProcessBulkBondingTunPacket(TPacketBuffer* Packet);

  int64_t DropCount(int32_t Reason) const { return int64_t(FDrops.Counted(Reason)); }
  const TDropTable& Drops() const { return FDrops; }
  // Frames ignored because the pool had no buffer or they were too long.
  int64_t Ignored() const { return FIgnored; }

private:
  // What differs between the two tun devices.
  struct TTunRing
  {
    int32_t Tag;
    int32_t ParseID;
    int32_t ParseFailed;
    void (TLANReceive::*Process)(TPacketBuffer*);
  };
  // Copies, parses and processes one tun packet; false when it went no further.
  bool LoadTunFrame(const TTunRing& Ring, const uint8_t* Frame, uint32_t Length, uint32_t Hash);
  void Drop(TPacketBuffer* Packet, int32_t Reason);
  void ARPFrame(TPacketBuffer* Packet, int32_t VLAN);
  void RouteLANIPv4(TPacketBuffer* Packet, int32_t VLAN);
  void RouteLANIPv6(TPacketBuffer* Packet, int32_t VLAN);
  void ToIngress(TPacketBuffer* Packet);

  TPacketMemoryCacheManagers& FPackets;
  TIPFragmentReassembler& FReassembler;
  TLANLearning& FLearning;
  TLANReceiveTargets& FTargets;
  int32_t FLANTargetID;
  TDropTable FDrops{"LAN receive", LANReceiveDrops};
  int64_t FIgnored = 0;
};

} // namespace corvalin
