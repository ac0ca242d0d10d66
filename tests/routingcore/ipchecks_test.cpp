/*
 * Feeds hand-built IPv4 and IPv6 packets to the packet check and compares the code it returns: 0
 * lets a packet through, the other codes give the reason for refusal. The check also cuts the size
 * it is given to the length the IP header states. Further tests cover the walk along IPv6
 * extension headers and the text that describes a dropped packet.
 */
#include "routingcore/ipchecks.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

class IPChecks : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }

  static int32_t Check(std::vector<uint8_t> P, uint32_t& Size)
  {
    // The check runs on a copy, so the case tables stay untouched. Size goes in as the bytes
    // present and may come back smaller; the overload below drops that result.
    FBuffer = std::move(P);
    return CheckIPPacket(FBuffer.data(), Size);
  }
  static int32_t Check(const std::vector<uint8_t>& P)
  {
    uint32_t size = uint32_t(P.size());
    return Check(P, size);
  }
  static inline std::vector<uint8_t> FBuffer;
};

TEST_F(IPChecks, IPv4Cases)
{
  const uint8_t syn = 0x02, ack = 0x10;
  auto cut = IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2), 100);
  // Header and UDP header are left, 20 + 8 bytes, while the total length still says 100.
  cut.resize(28);
  const std::vector<uint8_t> mss = {2, 4, 0x05, 0xB4};
  // They fill the longest TCP header: data offset 15 gives 15 x 4 = 60 bytes, 20 of them fixed.
  // The check gives up on them with 26, the code of the overrunning SACK option.
  std::vector<uint8_t> nops(40, 1);
  std::vector<uint8_t> laterFragment = IPv4(6, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(8));
  // An offset of 16 units of 8 bytes, so this data begins at byte 128. Its 8 bytes would be too
  // short for a TCP header, but a later fragment carries none and passes.
  PutBE16(laterFragment, 6, 0x0010);
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    int32_t Code;
  };
  const TCase cases[] = {
      {"tcp", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)), 0},
      {"syn with mss", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, syn, mss)), 0},
      {"mss without syn", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, mss)), 21},
      {"mss of length 5", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, syn, {2, 5, 0, 0, 0})), 22},
      {"window scale of length 4", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, syn, {3, 4, 0, 0})), 23},
      {"unknown kind 99", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, {99, 4, 0, 0})), 24},
      {"timestamp of length 9",
       IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, {8, 9, 0, 0, 0, 0, 0, 0, 0, 0})), 25},
      {"33 no-operations", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, nops, 15)), 26},
      {"sack overrun", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, {5, 10, 0, 0})), 26},
      {"tcp data offset beyond packet", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, ack, {}, 15), 40), 27},
      {"tcp header cut", IPv4(6, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(10)), 27},
      {"udp", IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2)), 0},
      {"udp cut", IPv4(17, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(6)), 29},
      {"icmp", IPv4(1, "10.0.0.1", "10.0.0.2", ICMP(8, 0, 1)), 0},
      {"icmp cut", IPv4(1, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(3)), 31},
      {"protocol 253", IPv4(253, "10.0.0.1", "10.0.0.2", {}), 20},
      {"shorter than total", cut, 18},
      {"later fragment", laterFragment, 0},
      {"total below header", IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2), 12), 19},
      {"tiny", std::vector<uint8_t>(19, 0x45), 1},
      {"version 5", std::vector<uint8_t>(40, 0x50), 33},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.Packet), c.Code) << c.Name;
}

TEST_F(IPChecks, IPv4SizeIsCutToTheTotalLength)
{
  auto p = IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, 0x10, {}, 8)); // 52 bytes
  // Adds eight bytes beyond the total length, as link padding can do; 20 + 8 x 4 = 52 must remain.
  p.resize(60);
  uint32_t size = 60;
  EXPECT_EQ(Check(p, size), 0);
  EXPECT_EQ(size, 52u);
}

TEST_F(IPChecks, IHLBelowFiveIsRefused)
{
  auto p = IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2));
  p[0] = 0x44;
  EXPECT_EQ(Check(p), 19);
}

TEST_F(IPChecks, IPv6Cases)
{
  const uint8_t syn = 0x02, ack = 0x10;
  // In IPv6 the offset sits in the upper 13 bits: 0x0010 means 2 units, 16 bytes. Unlike in IPv4,
  // such a fragment does not return 0 but 4.
  std::vector<uint8_t> fragLater = {6, 0, 0x00, 0x10, 0, 0, 0, 1};
  std::vector<uint8_t> chain;
  for (int i = 0; i < 17; ++i)
    chain = Cat({chain, Ext8(i == 16 ? 6 : 0)});
  chain = Cat({chain, TCP(1, 2)});
  // Authentication header: payload length 4 -> (4 + 2) x 4 = 24 bytes.
  std::vector<uint8_t> ah(24);
  ah[0] = 17;
  ah[1] = 4;
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    int32_t Code;
  };
  // Where both versions test the same fault, the IPv6 code is 15 below the IPv4 one: 6 and 21 for
  // an MSS without SYN, 12 and 27 for a cut TCP header.
  const TCase cases[] = {
      {"tcp", IPv6(6, "2001:db8::1", "2001:db8::2", TCP(1, 2)), 0},
      {"hop-by-hop then tcp", IPv6(0, "::1", "::2", Cat({Ext8(6), TCP(1, 2)})), 0},
      {"mss without syn", IPv6(6, "::1", "::2", TCP(1, 2, ack, {2, 4, 0, 0})), 6},
      {"mss with syn", IPv6(6, "::1", "::2", TCP(1, 2, syn, {2, 4, 0, 0})), 0},
      {"kind 99", IPv6(6, "::1", "::2", TCP(1, 2, ack, {99, 4, 0, 0})), 9},
      {"tcp cut", IPv6(6, "::1", "::2", std::vector<uint8_t>(12)), 12},
      {"udp cut", IPv6(17, "::1", "::2", std::vector<uint8_t>(4)), 14},
      {"icmpv6", IPv6(58, "::1", "::2", {128, 0, 0, 0}), 0},
      {"icmpv6 cut", IPv6(58, "::1", "::2", {128, 0}), 16},
      {"headers only", IPv6(17, "::1", "::2", {}), 2},
      {"17 extension headers", IPv6(0, "::1", "::2", chain), 3},
      {"extension header cut", IPv6(0, "::1", "::2", {6, 0, 0}), 3},
      {"later fragment", IPv6(44, "::1", "::2", Cat({fragLater, std::vector<uint8_t>(16)})), 4},
      {"unknown upper layer", IPv6(253, "::1", "::2", std::vector<uint8_t>(8)), 5},
      {"authentication header then udp", IPv6(51, "::1", "::2", Cat({ah, UDP(1, 2)})), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.Packet), c.Code) << c.Name;
}

TEST_F(IPChecks, ExtensionHeaderWalk)
{
  auto p = IPv6(0, "::1", "::2", Cat({Ext8(6), TCP(1, 2)}));
  int32_t hl = 0;
  EXPECT_EQ(GetIPv6UpperLayer(p.data(), uint32_t(p.size()), hl), 6);
  EXPECT_EQ(hl, 48);

  std::vector<uint8_t> ah(24);
  ah[0] = 17;
  ah[1] = 4;
  auto a = IPv6(51, "::1", "::2", Cat({ah, UDP(1, 2)}));
  EXPECT_EQ(FindIPv6Header(a.data(), uint32_t(a.size()), hl), 17);
  EXPECT_EQ(hl, 40 + 24);

  auto f = IPv6(44, "::1", "::2", Cat({{6, 0, 0x00, 0x10, 0, 0, 0, 1}, std::vector<uint8_t>(16)}));
  // hl still holds 64 from the walk before. A later fragment has no TCP header to locate, so the
  // protocol is reported and hl stays 0. When the fragment header names a further extension
  // header, as in g, the walk ends with -2.
  hl = 0;
  EXPECT_EQ(FindIPv6Header(f.data(), uint32_t(f.size()), hl), 6);
  EXPECT_EQ(hl, 0);
  auto g = IPv6(44, "::1", "::2", Cat({{0, 0, 0x00, 0x10, 0, 0, 0, 1}, std::vector<uint8_t>(16)}));
  EXPECT_EQ(FindIPv6Header(g.data(), uint32_t(g.size()), hl), -2);
}

TEST_F(IPChecks, StatedLengthCutsTheWalkSoItNeverReadsBeyond)
{
  // The payload length claims fewer bytes than the extension header needs.
  auto p = IPv6(0, "::1", "::2", Cat({Ext8(6), TCP(1, 2)}));
  // 40 + 4 = 44 bytes are stated, but the extension header ends at 48. Size is cut even though the
  // packet is refused.
  PutBE16(p, 4, 4);
  uint32_t size = uint32_t(p.size());
  EXPECT_EQ(CheckIPPacket(p.data(), size), 3);
  EXPECT_EQ(size, 44u);
}

TEST_F(IPChecks, DescriptionsOfRefusedPackets)
{
  struct TCase
  {
    std::vector<uint8_t> Packet;
    int32_t Code;
    const char* Text;
  };
  // The code is passed in, not computed: the TCP packet is well formed, yet described as refused
  // with 24. For version 5 the number shown is the whole first byte, 0x50 = 80.
  const TCase cases[] = {
      {IPv4(253, "10.0.0.1", "10.0.0.2", {}), 20, "10.0.0.1 -> 10.0.0.2 (Proto 253)"},
      {IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1234, 80)), 24, "10.0.0.1:1234 -> 10.0.0.2:80"},
      {IPv4(1, "10.0.0.1", "10.0.0.2", {}), 31, "10.0.0.1 -> 10.0.0.2"},
      {IPv6(253, "2001:db8::a", "fe80::1", {}), 5, "2001:DB8::A -> FE80::1"},
      {std::vector<uint8_t>(20, 0x50), 33, "IPVer 80"},
      {std::vector<uint8_t>(20, 0x45), 1, "No further info"},
      {std::vector<uint8_t>(20, 0x60), 5, "No further info"}, // too short for the addresses
  };
  for (const auto& c : cases)
  {
    std::string text;
    DescribeDroppedPacket(text, c.Packet.data(), uint32_t(c.Packet.size()), c.Code);
    EXPECT_EQ(text, c.Text) << c.Code;
  }
}

} // namespace
} // namespace corvalin::test
