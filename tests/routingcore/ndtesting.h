// Neighbour discovery frames for the tests of the LAN's IPv6 resolver, built
// and checked byte for byte apart from the product's builders.
#pragma once

#include "foundation/ipaddress.h"
#include "routingcore/v6routeresolver.h"
#include "tests/routingcore/checksumcheck.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin::test
{

inline TIPv4orV6Address Address6(const char* Text)
{
  TIPv4orV6Address a{};
  inet_pton(AF_INET6, Text, a.Bytes);
  return a;
}

inline std::vector<uint8_t> Address6Bytes(const char* Text)
{
  const TIPv4orV6Address a = Address6(Text);
  return {a.Bytes, a.Bytes + 16};
}

inline TMACAddress MAC6(uint8_t Last)
{
  return TMACAddress{{0x02, 0x00, 0x5E, 0x00, 0x00, Last}};
}

// The ICMPv6 message at Offset of the IPv6 packet at IPv6 sums right over
// the pseudo-header (RFC 4443) of that packet.
inline bool ICMPv6ChecksumHolds(const uint8_t* IPv6, uint32_t MessageLength)
{
  std::vector<uint8_t> sum(IPv6 + 8, IPv6 + 40);
  sum.insert(sum.end(), {uint8_t(MessageLength >> 24), uint8_t(MessageLength >> 16),
                         uint8_t(MessageLength >> 8), uint8_t(MessageLength), 0, 0, 0, 58});
  sum.insert(sum.end(), IPv6 + 40, IPv6 + 40 + MessageLength);
  return ChecksumHolds(sum.data(), sum.size());
}

// An IPv6 packet (hop limit 255 unless told) carrying Message, its
// checksum set the textbook way.
inline std::vector<uint8_t> ICMPv6Packet(const char* Source, const char* Destination,
                                         std::vector<uint8_t> Message, uint8_t HopLimit = 255)
{
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = uint8_t(Message.size() >> 8);
  p[5] = uint8_t(Message.size());
  p[6] = 58;
  p[7] = HopLimit;
  inet_pton(AF_INET6, Source, &p[8]);
  inet_pton(AF_INET6, Destination, &p[24]);
  Message[2] = Message[3] = 0;
  p.insert(p.end(), Message.begin(), Message.end());
  std::vector<uint8_t> sum(p.begin() + 8, p.begin() + 40);
  const uint32_t n = uint32_t(Message.size());
  sum.insert(sum.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 58});
  sum.insert(sum.end(), Message.begin(), Message.end());
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < sum.size(); i += 2)
    s += uint32_t(sum[i]) << 8 | sum[i + 1];
  if (sum.size() % 2 != 0)
    s += uint32_t(sum.back()) << 8;
  while (s >> 16)
    s = (s & 0xFFFF) + (s >> 16);
  p[42] = uint8_t(~s >> 8);
  p[43] = uint8_t(~s);
  return p;
}

// Neighbor Solicitation for Target, with a source link-layer option when
// With is not null.
inline std::vector<uint8_t> NSMessage(const char* Target, const TMACAddress* With)
{
  std::vector<uint8_t> m = {135, 0, 0, 0, 0, 0, 0, 0};
  const auto t = Address6Bytes(Target);
  m.insert(m.end(), t.begin(), t.end());
  if (With != nullptr)
  {
    m.insert(m.end(), {1, 1});
    m.insert(m.end(), With->Bytes, With->Bytes + 6);
  }
  return m;
}

// Neighbor Advertisement for Target with its target link-layer option.
inline std::vector<uint8_t> NAMessage(const char* Target, const TMACAddress& MAC)
{
  std::vector<uint8_t> m = {136, 0, 0, 0, 0x60, 0, 0, 0};
  const auto t = Address6Bytes(Target);
  m.insert(m.end(), t.begin(), t.end());
  m.insert(m.end(), {2, 1});
  m.insert(m.end(), MAC.Bytes, MAC.Bytes + 6);
  return m;
}

// Hands a whole ICMPv6 packet to the resolver as the LAN ingress does.
inline bool Offer(TV6RouteResolver& Resolver, uint16_t VLAN, const std::vector<uint8_t>& Packet)
{
  return Resolver.HandleICMPv6(VLAN, Packet.data(), Packet.data() + 40, uint32_t(Packet.size() - 40));
}

// A resolver whose frames are kept.
class TRecordingV6Resolver : public TV6RouteResolver
{
public:
  using TV6RouteResolver::TV6RouteResolver;

  struct TFrame
  {
    uint16_t VLAN;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TFrame> Frames;

protected:
  void SendFrame(uint16_t VLANID, const uint8_t* Frame, uint32_t Length) override
  {
    Frames.push_back({VLANID, std::vector<uint8_t>(Frame, Frame + Length)});
  }
};

} // namespace corvalin::test
