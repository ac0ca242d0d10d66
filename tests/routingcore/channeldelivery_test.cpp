/*
 * Checks the steps a packet from a tunnel goes through before it is routed: which VLAN it belongs
 * to, and what becomes of its TTL or hop limit. ResolveTunnelVLAN gives a verdict and the VLAN to
 * route in, while SpendTunnelHop changes the packet in place and returns what to do with it. Since
 * it updates the IPv4 checksum incrementally, the tests compare that with a sum taken over the
 * whole header.
 */
#include "routingcore/channeldelivery.h"

#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalin
{
namespace
{

// The IPv4 header checksum summed afresh.
uint16_t HeaderChecksum(const std::vector<uint8_t>& P)
{
  uint32_t Sum = 0;
  const uint32_t Header = uint32_t(P[0] & 0x0F) * 4;
  // Offset 10 is the checksum field itself and is left out, so the result is the same whatever the
  // field holds at the moment.
  for (uint32_t I = 0; I < Header; I += 2)
    if (I != 10)
      Sum += uint32_t(P[I] << 8 | P[I + 1]);
  // Carries above 16 bits are added back in until none is left: 0x1FFFE becomes 0xFFFE + 1 =
  // 0xFFFF.
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(~Sum);
}

std::vector<uint8_t> IPv4WithTTL(uint8_t TTL, uint8_t Protocol = 17, uint8_t Type = 0)
{
  // All 16 payload bytes are set to Type, so for ICMP the first of them is the message type. The
  // checksum is computed anew after the TTL is changed, as an incremental update is only right if
  // it starts from a right value.
  std::vector<uint8_t> P = test::IPv4(Protocol, "10.1.2.3", "192.168.7.9", std::vector<uint8_t>(16, Type));
  P[8] = TTL;
  const uint16_t C = HeaderChecksum(P);
  P[10] = uint8_t(C >> 8);
  P[11] = uint8_t(C);
  return P;
}

TEST(ChannelDelivery, TheVLANOfAPacketFromATunnel)
{
  struct TCase
  {
    uint16_t Packet, Default;
    bool Configured, Accepted;
    uint16_t Routing;
  };
  const TCase Cases[] = {
      {0, 7, false, true, 7},    {7, 7, false, true, 7}, {12, 7, true, true, 12},
      {12, 7, false, false, 12}, {0, 0, false, true, 0},
  };
  for (const TCase& C : Cases)
  {
    // 999 occurs in no case, so the check below proves that the routing VLAN is set even for a
    // refused packet: VLAN 12 is refused and still reported.
    uint16_t Routing = 999;
    EXPECT_EQ(ResolveTunnelVLAN(C.Packet, C.Default, C.Configured, Routing), C.Accepted) << C.Packet;
    EXPECT_EQ(Routing, C.Routing) << C.Packet;
  }
}

TEST(ChannelDelivery, IPv4TTLAndItsChecksum)
{
  struct TCase
  {
    uint8_t TTL;
    bool ToServices;
    uint8_t Protocol, Type;
    TTunnelHopResult Result;
  };
  const TCase Cases[] = {
      {64, false, 17, 0, hrForward},     {2, false, 17, 0, hrForward},
      {1, false, 17, 0, hrTimeExceeded}, {1, true, 17, 0, hrForward}, // the router's own services
      {1, false, 1, 11, hrTTLExhausted},                              // no Time Exceeded for a Time Exceeded
      {1, false, 1, 8, hrTimeExceeded},                               // an echo request gets one
      {0, false, 17, 0, hrTimeExceeded},                              // nothing left: not wrapped to 255
      {255, false, 6, 0, hrForward},
  };
  for (const TCase& C : Cases)
  {
    std::vector<uint8_t> P = IPv4WithTTL(C.TTL, C.Protocol, C.Type);
    EXPECT_EQ(SpendTunnelHop(P.data(), uint32_t(P.size()), C.ToServices), C.Result) << int(C.TTL);
    // The TTL is spent whatever the result, even when the packet is not forwarded. Only a TTL of 0
    // stays as it is, and there the checksum is not compared.
    EXPECT_EQ(P[8], C.TTL == 0 ? 0 : C.TTL - 1) << int(C.TTL);
    if (C.TTL > 0)
    {
      EXPECT_EQ(uint16_t(P[10] << 8 | P[11]), HeaderChecksum(P)) << "checksum after TTL " << int(C.TTL);
    }
  }
}

TEST(ChannelDelivery, TheIncrementalChecksumHoldsAcrossHeaders)
{
  // Every TTL and identification: the updated checksum equals a fresh sum.
  for (uint32_t Id = 0; Id < 65536; Id += 251)
    for (uint32_t TTL = 2; TTL < 256; TTL += 17)
    {
      // The steps of 251 and 17 sample 262 identifications with 15 TTLs each. Changing the
      // identification moves the checksum through its range, so updates that carry out of 16 bits
      // are covered too.
      std::vector<uint8_t> P = IPv4WithTTL(uint8_t(TTL));
      P[4] = uint8_t(Id >> 8);
      P[5] = uint8_t(Id);
      const uint16_t C = HeaderChecksum(P);
      P[10] = uint8_t(C >> 8);
      P[11] = uint8_t(C);
      ASSERT_EQ(SpendTunnelHop(P.data(), uint32_t(P.size()), false), hrForward);
      const uint16_t After = uint16_t(P[10] << 8 | P[11]);
      // 0x0000 and 0xFFFF are the same sum in ones' complement.
      const uint16_t Fresh = HeaderChecksum(P);
      EXPECT_TRUE(After == Fresh || (After ^ Fresh) == 0xFFFF) << Id << " " << TTL;
    }
}

TEST(ChannelDelivery, IPv6HopLimit)
{
  struct TCase
  {
    uint8_t Hops;
    TTunnelHopResult Result;
    uint8_t After;
  };
  for (const TCase& C : {TCase{64, hrForward, 63}, TCase{2, hrForward, 1}, TCase{1, hrHopLimitExhausted, 0},
                         TCase{0, hrHopLimitExhausted, 0}})
  {
    std::vector<uint8_t> P(60, 0);
    P[0] = 0x60;
    P[7] = C.Hops;
    // The packet counts as one for the router's own services, yet a hop limit of 1 is exhausted.
    // The exception that IPv4 makes for them does not hold here.
    EXPECT_EQ(SpendTunnelHop(P.data(), uint32_t(P.size()), true), C.Result) << int(C.Hops);
    EXPECT_EQ(P[7], C.After);
  }
}

TEST(ChannelDelivery, ShortPacketsAreRefused)
{
  std::vector<uint8_t> P = IPv4WithTTL(9);
  // One byte less than the smallest header of each version: 20 for IPv4 and, once the first byte
  // says version 6, 40 for IPv6. A length of zero is refused as well.
  EXPECT_EQ(SpendTunnelHop(P.data(), 19, false), hrMalformed);
  P[0] = 0x60;
  EXPECT_EQ(SpendTunnelHop(P.data(), 39, false), hrMalformed);
  EXPECT_EQ(SpendTunnelHop(P.data(), 0, false), hrMalformed);
}

} // namespace
} // namespace corvalin
