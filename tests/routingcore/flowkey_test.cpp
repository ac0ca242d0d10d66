/*
 * Checks how flow keys are built from raw packet bytes, reversed, compared and printed as text.
 * KeyOf builds a key over memory filled with junk, and the tests then look at single fields, raw
 * bytes or the FormatFlowKey text. Keys for tunnel messages and for the length limit are filled in
 * by hand, as no packet is needed for them.
 */
#include "routingcore/flowkey.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// The 0xCC fill exposes bytes that BuildFlowKey leaves unwritten. An L4Offset of 0 passes a null
// transport header, as for a later fragment.
TFlowKey KeyOf(const std::vector<uint8_t>& P, uint32_t L4Offset, uint16_t Segment = 0)
{
  TFlowKey k;
  std::memset(&k, 0xCC, sizeof(k));
  BuildFlowKey(P.data(), L4Offset == 0 ? nullptr : P.data() + L4Offset, k, Segment, uint32_t(P.size()));
  return k;
}

TEST(FlowKey, TextsOfTheKeyKinds)
{
  InitKnownIPProtocols();
  struct TCase
  {
    std::vector<uint8_t> Packet;
    uint32_t L4;
    uint16_t Segment;
    const char* Text;
  };
  // ID 0x0102 prints as 258 and segment 0 prints no suffix. The last packet starts with 0x50, so
  // its version is 5, neither 4 nor 6.
  const TCase cases[] = {
      {IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1234, 80)), 20, 0, "TCP 10.0.0.1:1234<->10.0.0.2:80"},
      {IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1234, 80)), 20, 12, "TCP 10.0.0.1:1234<->10.0.0.2:80 (SEG12)"},
      {IPv4(17, "192.168.1.1", "8.8.8.8", UDP(5353, 53)), 20, 0, "UDP 192.168.1.1:5353<->8.8.8.8:53"},
      {IPv4(1, "10.0.0.1", "10.0.0.2", ICMP(8, 0, 0x0102)), 20, 0,
       "ICMP 10.0.0.1<->10.0.0.2 Type 8 Code 0 ID 258"},
      {IPv4(47, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(4)), 20, 0, "GRE 10.0.0.1<->10.0.0.2"},
      {IPv6(6, "2001:db8::1", "2001:db8::2", TCP(1, 443)), 40, 0, "TCP 2001:DB8::1:1<->2001:DB8::2:443"},
      {IPv6(58, "fe80::1", "ff02::1", ICMP(128, 0, 7)), 40, 3,
       "ICMPv6 FE80::1<->FF02::1 Type 128 Code 0 ID 7 (SEG3)"},
      {std::vector<uint8_t>(40, 0x50), 0, 9, "TunnelMessage/Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFlowKey(KeyOf(c.Packet, c.L4, c.Segment)), c.Text);
}

TEST(FlowKey, UnknownVersionGivesAnAllZeroKey)
{
  const TFlowKey k = KeyOf(std::vector<uint8_t>(40, 0x50), 0, 9);
  const auto* b = reinterpret_cast<const uint8_t*>(&k);
  for (size_t i = 0; i < sizeof(k); ++i)
    ASSERT_EQ(b[i], 0) << i;
}

TEST(FlowKey, TunnelMessageKeysPrintTheirTypeName)
{
  TFlowKey k{};
  k.Family = 10;
  k.Segment = 5;
  // 70000 does not fit in 16 bits, so the round trip shows that the upper part of the ID survives.
  SetFlowKeyTargetID(k, 70000);
  EXPECT_EQ(FormatFlowKey(k), "TunnelMessage/FlowCongestion");
  EXPECT_EQ(FlowKeyTargetID(k), 70000);
}

TEST(FlowKey, ReverseSwapsPortsOnlyForTCPAndUDP)
{
  const TFlowKey udp = KeyOf(IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1000, 53)), 20, 4);
  TFlowKey r, rr;
  ReverseFlowKey(r, udp);
  EXPECT_EQ(FormatFlowKey(r), "UDP 10.0.0.2:53<->10.0.0.1:1000 (SEG4)");
  ReverseFlowKey(rr, r);
  EXPECT_TRUE(FlowKeysEqual(rr, udp));

  const TFlowKey icmp = KeyOf(IPv4(1, "10.0.0.1", "10.0.0.2", ICMP(8, 0, 0x0102)), 20);
  ReverseFlowKey(r, icmp);
  EXPECT_EQ(FormatFlowKey(r), "ICMP 10.0.0.2<->10.0.0.1 Type 8 Code 0 ID 258");
}

TEST(FlowKey, LaterFragmentsShareOneKeyWithoutPorts)
{
  const auto p = IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1000, 53));
  const TFlowKey k = KeyOf(p, 0);
  EXPECT_EQ(k.SourcePort, 0);
  EXPECT_EQ(k.DestinationPort, 0);
  EXPECT_EQ(k.Protocol, 17);
  EXPECT_EQ(k.FlowHintBucket, 0u);
  EXPECT_EQ(k.Spare, 0u);
}

TEST(FlowKey, PortsBeyondTheGivenSizeAreNotRead)
{
  auto p = IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2));
  TFlowKey k;
  // 22 bytes are the 20 of the IP header plus 2, enough for the source port alone. It still reads
  // 0: a port pair that is cut off counts as absent.
  BuildFlowKey(p.data(), p.data() + 20, k, 0, 22); // only two L4 bytes are the packet's
  EXPECT_EQ(k.SourcePort, 0);
  EXPECT_EQ(k.Family, 4);
}

TEST(FlowKey, LongTextsAreCutAt192)
{
  TFlowKey k{};
  k.Family = 6;
  k.Protocol = 6;
  // Groups of 1212 and 3434 leave no zeros that the text could shorten.
  std::memset(k.SourceAddress, 0x12, 16);
  std::memset(k.DestinationAddress, 0x34, 16);
  k.Segment = 65535;
  EXPECT_LE(FormatFlowKey(k).size(), 192u);
}

} // namespace
} // namespace corvalin::test
