/*
 * Feeds hand-built IP packets to the NAT and checks the addresses, ports and flow keys it leaves
 * behind. The fixture fills the settings with one masquerading and one port forwarding rule and
 * then calls ReloadRules, which carries them into the LAN rules. A test wraps raw L3 bytes in a
 * packet block, passes it to a Translate method and reads the same block again, because the
 * rewrite happens in place. A true result goes with a rewritten packet, a false one with a packet
 * left as it was.
 */
#include "routingcore/routingcorenat.h"

#include "routingcore/natpacket.h"
#include "routingcore/natsettings.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingsettings.h"
#include "tests/routingcore/natpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

namespace corvalin::test
{
namespace
{

// One packet in a block laid out like the pools' ones, L3 where the first
// receive stage puts it.
class TTestPacket
{
public:
  // L3 must hold at least one byte, as its first byte is read for the version and header length,
  // and it must fit in the block behind the packet header and the headroom. Allocating the block
  // as uint64_t gives the header 8-byte alignment.
  explicit TTestPacket(const std::vector<uint8_t>& L3, uint16_t Segment = 0)
      : FBlock(std::make_unique<uint64_t[]>(BlockBytes / 8))
  {
    Packet = reinterpret_cast<TPacketBuffer*>(FBlock.get());
    std::memset(Packet, 0, sizeof(TPacketBuffer));
    Packet->BlockSize = BlockBytes;
    // The 28 bytes of headroom leave space for the 14-byte Ethernet header directly in front of
    // L3.
    Packet->L3 = Packet->Data() + 28;
    Packet->Ethernet = Packet->L3 - 14;
    std::memcpy(Packet->L3, L3.data(), L3.size());
    Packet->Size = uint32_t(L3.size());
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. IPv6 has
    // no such field, so L4 is put behind its fixed 40-byte header.
    const uint32_t hl = uint32_t(L3[0] & 0x0F) * 4;
    Packet->L4 = (L3[0] >> 4) == 4 ? Packet->L3 + hl : Packet->L3 + 40;
    // Comes last because the key is built from L3, L4 and Size, which must be set by then.
    BuildFlowKey(Packet->L3, Packet->L4, Packet->Hash, Segment, Packet->Size);
  }
  std::vector<uint8_t> Bytes() const { return {Packet->L3, Packet->L3 + Packet->Size}; }

  TPacketBuffer* Packet;

private:
  static constexpr uint32_t BlockBytes = 4096;
  std::unique_ptr<uint64_t[]> FBlock;
};

// Member order matters: the settings take the registry and the NAT takes the settings, so each
// must be constructed before its user and destroyed after it. Log is a member so that it also
// catches what ReloadRules logs during SetUp.
struct RoutingCoreNAT : ::testing::Test
{
  TCaptureLog Log;
  TManualClock Clock;
  TRouteRegistry Registry{nullptr};
  TRoutingSettings Settings{Registry, nullptr};
  TRoutingCoreNAT NAT{&Settings, Clock};

  void SetUp() override
  {
    auto* masq = static_cast<TRouterNATSettings*>(Settings.GetNATRules()->AddNewItem("inside", true));
    masq->SetNetwork("10.0.0.0/8");
    masq->SetMaskIP("198.51.100.1");
    auto* fwd = static_cast<TRouterPortForwardingSettings*>(
        Settings.GetPortforwardingRules()->AddNewItem("web", true));
    fwd->SetDestinationIP("198.51.100.1");
    fwd->SetNewIP("10.8.0.2");
    fwd->SetDestinationPort(8080);
    fwd->SetNewPort(80);
    NAT.ReloadRules();
  }
};

TEST_F(RoutingCoreNAT, SettingsFedPairServesTheLANPortBothWays)
{
  EXPECT_TRUE(Log.Contains("Fetched 1 NAT rules"));
  EXPECT_TRUE(Log.Contains("Fetched 1 port forwarding rules"));

  // Masquerading out, its reply in.
  TTestPacket out(Checked(IPv4(17, "10.1.1.1", "203.0.113.53", UDPWithPayload(5000, 53, "q"))));
  ASSERT_TRUE(NAT.TranslateLANEgress(*out.Packet));
  EXPECT_EQ(AddrText(out.Packet->L3 + 12), "198.51.100.1");
  // The flow key follows the rewrite, so it now carries the masked address instead of 10.1.1.1.
  EXPECT_EQ(KeyAddress(out.Packet->Hash, true), Addr("198.51.100.1"));
  EXPECT_TRUE(PacketValid(out.Bytes()));
  TTestPacket reply(Checked(IPv4(17, "203.0.113.53", "198.51.100.1", UDPWithPayload(53, 5000, "a"))));
  ASSERT_TRUE(NAT.TranslateLANIngress(*reply.Packet));
  EXPECT_EQ(AddrText(reply.Packet->L3 + 16), "10.1.1.1");

  // A connection to the forwarded port in, the inside host's answer out.
  TTestPacket in(Checked(IPv4(6, "203.0.113.9", "198.51.100.1", TCP(40000, 8080, 0x02))));
  ASSERT_TRUE(NAT.TranslateLANIngress(*in.Packet));
  EXPECT_EQ(AddrText(in.Packet->L3 + 16), "10.8.0.2");
  EXPECT_EQ(Get16(in.Bytes(), 22), 80);
  TTestPacket answer(Checked(IPv4(6, "10.8.0.2", "203.0.113.9", TCP(80, 40000, 0x12))));
  ASSERT_TRUE(NAT.TranslateLANEgress(*answer.Packet));
  EXPECT_EQ(AddrText(answer.Packet->L3 + 12), "198.51.100.1");
  // Behind a 20-byte IPv4 header, offset 20 is the source port and offset 22 the destination port.
  EXPECT_EQ(Get16(answer.Bytes(), 20), 8080);
  EXPECT_TRUE(PacketValid(answer.Bytes()));

  // The flow table frees the masqueraded flow: its port goes back.
  EXPECT_EQ(NAT.Ports().Count(), 1u);
  // Only the masqueraded flow holds a port, which is why the count was 1 with two flows open. The
  // key passed here is the translated one.
  NAT.RemoveFlow(out.Packet->Hash);
  EXPECT_EQ(NAT.Ports().Count(), 0u);
}

TEST_F(RoutingCoreNAT, Tun0HasItsOwnRulesAndIPv6PassesUntouched)
{
  TTestPacket tun(Checked(IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53))));
  EXPECT_FALSE(NAT.TranslateTunPacket(*tun.Packet)) << "the settings' rules are not tun0's";
  NAT.TunSourceNAT().AddRule({Addr("10.0.0.0"), Addr("255.0.0.0"), Addr("172.23.0.1"), 0});
  ASSERT_TRUE(NAT.TranslateTunPacket(*tun.Packet));
  EXPECT_EQ(AddrText(tun.Packet->L3 + 12), "172.23.0.1");

  TTestPacket v6(IPv6(17, "fd00::1", "fd00::2", UDP(5000, 53)));
  const auto before = v6.Bytes();
  EXPECT_FALSE(NAT.TranslateLANEgress(*v6.Packet));
  EXPECT_FALSE(NAT.TranslateLANIngress(*v6.Packet));
  // The false results alone would not show that the bytes were left alone, hence the comparison
  // with the earlier copy.
  EXPECT_EQ(v6.Bytes(), before);
}

TEST_F(RoutingCoreNAT, ChangedEntriesReachTheRulesOnTheNextPass)
{
  auto* second = static_cast<TRouterNATSettings*>(Settings.GetNATRules()->AddNewItem("second", true));
  second->SetNetwork("172.16.0.0/12");
  second->SetMaskIP("198.51.100.2");
  // Drops the lines logged by SetUp; its port forwarding line would otherwise fail the check
  // below.
  Log.Clear();
  NAT.ReloadRules();
  EXPECT_TRUE(Log.Contains("Fetched 2 NAT rules"));
  EXPECT_FALSE(Log.Contains("port forwarding rules")) << "an unchanged list is not rebuilt";
  // Two rules, not three: the reload replaces the old list instead of appending to it.
  EXPECT_EQ(NAT.SourceNAT().Rules().size(), 2u);
}

} // namespace
} // namespace corvalin::test
