/*
 * Checks what TLANIngress does with a packet that arrives from the LAN: hand it to the router's
 * own services, queue it for a tunnel, answer with an ICMP error or drop it. FromLAN loads the
 * bytes and gives the packet away to ProcessLANPacket. The outcome shows in three places: the
 * recording hooks for tunnel and services, the recording transmit for what goes back to the LAN,
 * and the Released counters for the reason of a drop. Flow router and LAN delivery are the real
 * ones, working on a fake flow table and a fake tunnel group.
 */
#include "routingcore/laningress.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/checksumcheck.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/fakeengine.h"
#include "tests/routingcore/fakeflowtable.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace corvalin::test
{
namespace
{

constexpr int32_t IngressTunnel = EngineTunnel;

class TIngressRouterHooks : public TFlowRouterHooks
{
public:
  TRoutingTargetGroup* FindGroup(int32_t ID) override
  {
    // A null result is how the router learns that a tunnel is down; clearing Connected therefore
    // affects flows that are routed afterwards.
    return ID == IngressTunnel && Connected ? &Group : nullptr;
  }
  int32_t CurrentDefaultTarget() override { return IngressTunnel; }
  TEngineGroup Group;
  bool Connected = true;
};

class TRecordingIngressHooks : public TLANIngressHooks
{
public:
  explicit TRecordingIngressHooks(TPacketMemoryCacheManagers& Pools) : FPools(Pools) {}
  bool EnqueueToGroup(TRoutingTargetGroup&, TRoutedFlow&, TOwnedPacket& Packet) override
  {
    // The copy has to come before FreePacket, which gives the packet's memory back to the pools.
    // This hook owns the packet it is passed, while WriteToServices only borrows one by reference.
    Enqueued.emplace_back(Packet->L3, Packet->L3 + Packet->Size);
    FPools.FreePacket(std::move(Packet), 0);
    return true;
  }
  void WriteToServices(TPacketBuffer& Packet) override
  {
    Services.emplace_back(Packet.L3, Packet.L3 + Packet.Size);
  }
  void TranslateFromLAN(TPacketBuffer&) override { ++Translated; }

  std::vector<std::vector<uint8_t>> Enqueued;
  std::vector<std::vector<uint8_t>> Services;
  int32_t Translated = 0;

private:
  TPacketMemoryCacheManagers& FPools;
};

class LANIngressTest : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }

  // A packet from the LAN, handed over to the stage.
  void FromLAN(std::vector<uint8_t> Bytes, bool Seal = true)
  {
    // Tests change header fields after building a packet, so the IPv4 header checksum is made
    // right again here. IPv6 has no header checksum. Bytes is a copy, so the caller's packet keeps
    // its old checksum.
    if (Seal && (Bytes[0] >> 4) == 4)
      SealIPv4(Bytes);
    TPacketBuffer* p = FLoader.Load(Bytes);
    BuildFlowKey(p->L3, p->L4, p->Hash, 0, p->Size);
    // The loader gives the packet up before TOwnedPacket adopts it, so that it has one owner only.
    FLoader.Release(p);
    FIngress.ProcessLANPacket(TOwnedPacket::Adopt(p));
  }

  // The IP packets written to the LAN.
  std::vector<std::vector<uint8_t>> LANPackets() const { return FTransmit.Packets(); }

  TManualClock FClock;
  TTestLAN FLAN;
  TLANNetworks& FNetworks = FLAN.Networks;
  TFakeFlowTable FFlows;
  TIngressRouterHooks FRouterHooks;
  TFlowRouter FRouter{FFlows, FNetworks, FRouterHooks, TestLANTarget, TestServicesTarget, &FLAN.Tick, FClock};
  TRecordingTransmit FTransmit;
  // Without a NAT, what goes back to the LAN is recorded as the ingress stage built it.
  TLANDelivery FDelivery{FNetworks, FTransmit, nullptr, FClock};
  TPacketLoader FLoader;
  // The hooks free packets into the loader's pools, so the loader has to be declared first.
  TRecordingIngressHooks FHooks{FLoader.Pools()};
  TLANIngress FIngress{FLoader.Pools(), FNetworks,          FRouter, FDelivery, FHooks,
                       TestLANTarget,   TestServicesTarget, FClock};
};

TEST_F(LANIngressTest, RouterAddressesReachTheServicesLANOwnAddressesOnlyForDHCPAndSetUp)
{
  // The kernel drops what arrives on the LAN port: the LAN address and
  // tun0's address are served only if the routing core hands them on.
  FNetworks.SetServicesAddress(IPv4Of("172.23.0.1"));
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    bool ToServices;
  };
  // Broadcasts are let through by protocol and port: UDP to port 67 or 5000 passes in these rows,
  // while a ping, or UDP to port 137, is dropped and counted.
  const TCase cases[] = {
      {"ping of the LAN address", IPv4(1, "192.168.1.5", "192.168.1.1", ICMP(8, 0, 1)), true},
      {"DNS to the LAN address", IPv4(17, "192.168.1.5", "192.168.1.1", UDP(4000, 53)), true},
      {"ping of tun0's address", IPv4(1, "192.168.1.5", "172.23.0.1", ICMP(8, 0, 2)), true},
      {"DNS to tun0's address", IPv4(17, "192.168.1.5", "172.23.0.1", UDP(4001, 53)), true},
      {"DHCP broadcast", IPv4(17, "0.0.0.0", "255.255.255.255", UDP(68, 67)), true},
      {"set-up scan to the LAN broadcast", IPv4(17, "192.168.1.5", "192.168.1.255", UDP(4002, 5000)), true},
      {"ping of the LAN broadcast", IPv4(1, "192.168.1.5", "192.168.1.255", ICMP(8, 0, 3)), false},
      {"UDP to the limited broadcast", IPv4(17, "192.168.1.5", "255.255.255.255", UDP(4003, 137)), false},
      {"ping of the network address", IPv4(1, "192.168.1.5", "192.168.1.0", ICMP(8, 0, 4)), false},
  };
  for (const auto& c : cases)
  {
    // Counters and recordings run on across the rows, so each row is measured as a difference: one
    // more at the services or one more dropped, not both.
    const size_t services = FHooks.Services.size();
    const int32_t dropped = FIngress.Released(irV4ToOwnAddress);
    FromLAN(c.Packet);
    EXPECT_EQ(services + (c.ToServices ? 1 : 0), FHooks.Services.size()) << c.Name;
    EXPECT_EQ(dropped + (c.ToServices ? 0 : 1), FIngress.Released(irV4ToOwnAddress)) << c.Name;
    if (c.ToServices)
    {
      // Bytes 16 to 19 are the destination address in the IPv4 header.
      EXPECT_EQ(
          std::vector<uint8_t>(c.Packet.begin() + 16, c.Packet.begin() + 20),
          std::vector<uint8_t>(FHooks.Services.back().begin() + 16, FHooks.Services.back().begin() + 20))
          << c.Name << ": handed on as sent; the services NAT picks the address at tun0";
    }
  }
  EXPECT_TRUE(FHooks.Enqueued.empty()) << "nothing for the router goes into a tunnel";
  EXPECT_TRUE(FTransmit.Frames.empty()) << "nothing goes back to the LAN";
}

TEST_F(LANIngressTest, TTLRunsOutTowardsATunnel)
{
  auto packet = IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53, 4));
  // Byte 8 is the TTL. The stage counts it down from 1 to 0, and a packet at 0 may not go into a
  // tunnel.
  packet[8] = 1;
  FromLAN(packet);
  EXPECT_EQ(1, FIngress.Released(irV4TTL));
  EXPECT_TRUE(FHooks.Enqueued.empty());
  const auto sent = LANPackets();
  ASSERT_EQ(1u, sent.size()) << "the Time Exceeded goes back to the sender";
  const auto& icmp = sent[0];
  // 20 bytes of IP header, 8 of ICMP header and a quote of 28 bytes.
  ASSERT_EQ(56u, icmp.size());
  EXPECT_EQ((std::vector<uint8_t>{0x45, 0, 0, 56, 0, 0, 0, 0, 50, 1}),
            std::vector<uint8_t>(icmp.begin(), icmp.begin() + 10))
      << "TTL 50: the router's own packets are not counted down";
  EXPECT_EQ((std::vector<uint8_t>{192, 168, 1, 1, 192, 168, 1, 5}),
            std::vector<uint8_t>(icmp.begin() + 12, icmp.begin() + 20));
  EXPECT_TRUE(ChecksumHolds(icmp.data(), 20));
  EXPECT_EQ(11, icmp[20]);
  EXPECT_EQ(0, icmp[21]);
  EXPECT_TRUE(ChecksumHolds(icmp.data() + 20, 36));
  // The quote: the offending header as it was when it ran out, and 8 bytes.
  auto quoted = std::vector<uint8_t>(icmp.begin() + 28, icmp.end());
  // The quote is taken after the countdown, so it shows TTL 0 and a checksum that was adjusted to
  // match. The packet's own bytes 0 to 19 therefore differ from it, and only the 8 bytes behind
  // them are compared with the original.
  EXPECT_EQ(0, quoted[8]);
  EXPECT_TRUE(ChecksumHolds(quoted.data(), 20));
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 20, packet.begin() + 28),
            std::vector<uint8_t>(quoted.begin() + 20, quoted.end()));
}

TEST_F(LANIngressTest, TTLOneForTheServicesIsDeliveredAndTimeExceededGetsNoAnswer)
{
  auto toServices = IPv4(17, "192.168.1.5", "255.255.255.255", UDP(68, 67));
  // Delivery to the services ends the packet's journey, so a TTL that reaches 0 does not stop it.
  toServices[8] = 1;
  FromLAN(toServices);
  ASSERT_EQ(1u, FHooks.Services.size());
  EXPECT_EQ(0, FHooks.Services[0][8]);
  EXPECT_TRUE(ChecksumHolds(FHooks.Services[0].data(), 20));

  // An ICMP error must not be answered with another one, or two hosts could keep each other busy
  // with errors. The packet is still dropped and counted.
  auto timeExceeded = IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(11, 0, 0));
  timeExceeded[8] = 1;
  FromLAN(timeExceeded);
  EXPECT_EQ(1, FIngress.Released(irV4TTL));
  EXPECT_TRUE(FTransmit.Frames.empty());
}

TEST_F(LANIngressTest, TTLZeroOnArrivalIsNotWrappedAround)
{
  auto packet = IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53));
  // Counting an 8-bit 0 down would give 255 and send the packet on. It has to be treated like one
  // that has just run out, answer included.
  packet[8] = 0;
  FromLAN(packet);
  EXPECT_EQ(1, FIngress.Released(irV4TTL));
  EXPECT_TRUE(FHooks.Enqueued.empty());
  ASSERT_EQ(1u, LANPackets().size());
  EXPECT_EQ(11, LANPackets()[0][20]);
}

TEST_F(LANIngressTest, UnconnectedTunnelIsRefusedWithoutAnswer)
{
  // The tunnel is down before the flow's first packet, so routing itself refuses it. The next test
  // loses the group after routing, which is counted differently and answered.
  FRouterHooks.Connected = false;
  FromLAN(IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53)));
  EXPECT_EQ(1, FIngress.Released(irV4Refused));
  EXPECT_TRUE(FTransmit.Frames.empty());
}

TEST_F(LANIngressTest, GroupLostAtSendTimeAnswersDestinationUnreachable)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    bool Answered;
  };
  const TCase cases[] = {
      {"udp", IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53)), true},
      {"echo request", IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(8, 0, 3)), true},
      {"echo reply", IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(0, 0, 3)), false},
  };
  for (const auto& c : cases)
  {
    FTransmit.Frames.clear();
    FromLAN(c.Packet); // routes the flow while the group exists
    ASSERT_FALSE(FFlows.Records.empty());
    // The flow record stays in the table without its group, so the second packet finds a routed
    // flow with nowhere to send it.
    FFlows.Records.back()->TargetGroup = nullptr; // the tunnel went down
    FromLAN(c.Packet);
    const auto sent = LANPackets();
    ASSERT_EQ(c.Answered ? 1u : 0u, sent.size()) << c.Name;
    if (c.Answered)
    {
      // Type 3, code 0. The echo reply gets none, though the counter below includes it.
      EXPECT_EQ(3, sent[0][20]) << c.Name;
      EXPECT_EQ(0, sent[0][21]) << c.Name;
      EXPECT_TRUE(ChecksumHolds(sent[0].data() + 20, sent[0].size() - 20)) << c.Name;
    }
  }
  // One for each row: the first packet was taken while the group was there, only the second was
  // not.
  EXPECT_EQ(3, FIngress.Released(irV4NotTaken));
}

TEST_F(LANIngressTest, IPv6HopLimitAndTruncation)
{
  auto v6 = IPv6(17, "2001:db8::5", "2001:db8:9::1", UDP(1, 2));
  // Byte 7 is the IPv6 hop limit. Unlike the IPv4 case, running out is only counted here and
  // nothing is written to the LAN.
  v6[7] = 1;
  FromLAN(v6);
  EXPECT_EQ(1, FIngress.Released(irV6HopLimit));
  EXPECT_TRUE(FTransmit.Frames.empty());

  TCaptureLog log;
  auto truncated = IPv6(17, "2001:db8::5", "2001:db8:9::1", UDP(1, 2));
  // Bytes 4 and 5 give the payload length, which now claims 200 bytes, more than were loaded.
  PutBE16(truncated, 4, 200);
  FromLAN(truncated);
  EXPECT_EQ(1, FIngress.Released(irV6Truncated));
  EXPECT_TRUE(log.Contains("Truncated packet  17 from LAN (2001:db8::5 to 2001:db8:9::1) dropped. 0"))
      << ::testing::PrintToString(log.Messages());
}

TEST(IPv4TTL, DecrementKeepsTheChecksumRight)
{
  for (uint8_t ttl : {2, 64, 255})
    for (uint16_t id : {0x0000, 0x1234, 0xBEEF, 0xFFFF, 0x7F00})
    {
      auto p = IPv4(6, "10.0.0.1", "192.0.2.77", TCP(1, 2));
      p[8] = ttl;
      PutBE16(p, 4, id);
      SealIPv4(p);
      // The result is the TTL after the countdown, the same value that now stands in the header.
      EXPECT_EQ(ttl - 1, DecrementIPv4TTL(p.data()));
      EXPECT_TRUE(ChecksumHolds(p.data(), 20)) << int(ttl) << " " << id;
    }
}

} // namespace
} // namespace corvalin::test
