// The hop a packet takes when it leaves a tunnel for its routing target: the
// VLAN it is routed in, and the TTL or hop limit it spends, with the IPv4
// header checksum kept right without summing the header again.
#pragma once

#include <cstdint>

namespace corvalin
{

enum TTunnelHopResult : uint8_t
{
  hrForward,
  // IPv6 hop limit exhausted: dropped without an error message.
  hrHopLimitExhausted,
  // IPv4 TTL exhausted: dropped, and a Time Exceeded goes back to the sender.
  hrTimeExceeded,
  // IPv4 TTL exhausted on a Time Exceeded message: dropped without another.
  hrTTLExhausted,
  // Too short for its IP header: dropped.
  hrMalformed,
};

// Release reasons of the delivery of tunnel packets.
inline constexpr int32_t DropVLANNotConfigured = 79;
inline constexpr int32_t DropHopLimitExhausted = 80;
inline constexpr int32_t DropTTLExhausted = 81;

// The routing VLAN of a packet from a tunnel: its own ID, or the tunnel's
// default when it has none or has the default. False when the ID is not
// configured for the tunnel (Configured answers for the packet's own ID).
bool ResolveTunnelVLAN(uint16_t PacketVLAN, uint16_t DefaultVLAN, bool Configured, uint16_t& RoutingVLAN);

// Spends one hop of the IP packet at L3 (Length bytes). A packet for the
// router's own services is delivered even when its TTL runs out. A packet
// that arrives with nothing left (TTL or hop limit 0) counts as exhausted.
TTunnelHopResult SpendTunnelHop(uint8_t* L3, uint32_t Length, bool ToRouterServices);

} // namespace corvalin
