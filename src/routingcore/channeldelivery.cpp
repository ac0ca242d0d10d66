#include "routingcore/channeldelivery.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t ProtocolICMP = 1;
constexpr uint8_t ICMPTimeExceeded = 11;

} // namespace

bool ResolveTunnelVLAN(uint16_t PacketVLAN, uint16_t DefaultVLAN, bool Configured, uint16_t& RoutingVLAN)
{
  if (PacketVLAN == 0 || PacketVLAN == DefaultVLAN)
  {
    RoutingVLAN = DefaultVLAN;
    return true;
  }
  RoutingVLAN = PacketVLAN;
  return Configured;
}

TTunnelHopResult SpendTunnelHop(uint8_t* L3, uint32_t Length, bool ToRouterServices)
{
  if (Length < 1)
    return hrMalformed;
  if ((L3[0] >> 4) == 6)
  {
    if (Length < 40)
      return hrMalformed;
    if (L3[7] <= 1)
    {
      L3[7] = 0;
      return hrHopLimitExhausted;
    }
    --L3[7];
    return hrForward;
  }
  if (Length < 20)
    return hrMalformed;
  // The checksum word read in host order moves by one for the TTL's step
  // (two across the end of its range, for the end-around carry).
  uint16_t checksum;
  std::memcpy(&checksum, L3 + 10, 2);
  const bool wasZero = L3[8] == 0;
  if (!wasZero)
  {
    checksum = uint16_t(checksum + (checksum >= 0xFFFE ? 2 : 1));
    std::memcpy(L3 + 10, &checksum, 2);
    --L3[8];
  }
  if (L3[8] >= 1)
    return hrForward;
  if (ToRouterServices)
    return hrForward;
  const uint32_t header = uint32_t(L3[0] & 0x0F) * 4;
  if (L3[9] == ProtocolICMP && header >= 20 && header < Length && L3[header] == ICMPTimeExceeded)
    return hrTTLExhausted;
  return hrTimeExceeded;
}

} // namespace corvalin
