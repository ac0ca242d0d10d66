/*
 * Drives TLANPath with whole packets from the LAN, from a tunnel and from tun0, and checks where
 * they come out. Packets for the LAN end in the recording transmit, those for the router's
 * services in the recording tun, and those for a tunnel in the fake engine's queue. The path's
 * counters tell why a packet was let go. Flows persist within a test, so cases that need a fresh
 * routing decision use a port, ICMP id or address of their own.
 */
#include "routingcore/lanpath.h"

#include "foundation/ipprotocols.h"
#include "routingcore/hoststatistics.h"
#include "routingcore/routingcorenat.h"
#include "tests/routingcore/checksumcheck.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/fakeengine.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/ndtesting.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "tunnels/targettraffictotals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{
namespace
{

// tun0's own address, where the services listen.
constexpr const char* ServicesAddress = "100.64.0.1";

// Keeps a copy of the bytes, because the path frees the packet once it is written. What is
// recorded starts with the IP header, without a link header.
class TRecordingTun : public TTunWriter
{
public:
  void WriteTun(const uint8_t* Data, uint32_t Length) override { Written.emplace_back(Data, Data + Length); }
  std::vector<std::vector<uint8_t>> Written;
};

// The source address sits at offset 12 of an IPv4 header and the destination at 16, so both
// helpers expect bytes that start with the IP header and not an Ethernet frame.
std::string SourceOf(const std::vector<uint8_t>& IP)
{
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, IP.data() + 12, text, sizeof(text));
  return text;
}

std::string DestinationOf(const std::vector<uint8_t>& IP)
{
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, IP.data() + 16, text, sizeof(text));
  return text;
}

TIPv4orV6Address HostAddress(const char* Text)
{
  TIPv4orV6Address a;
  StrToAddress(Text, a);
  return a;
}

TSourceNATRule Masquerade(const char* Network, const char* Mask, const char* As)
{
  return {IPv4Of(Network), IPv4Of(Mask), IPv4Of(As), 0};
}

// Changes the address and keeps the port. Ports are stored in network byte order. Protocol 0 with
// port 0 stands for whatever is sent to the address, which is why one such rule serves both pings
// and DNS below.
TPortForwardingRule ForwardTo(const char* Address, uint8_t Protocol, uint16_t Port, const char* NewAddress)
{
  TPortForwardingRule r{};
  r.DestinationAddress = IPv4Of(Address);
  r.DestinationPort = htons(Port);
  r.Protocol = Protocol;
  r.NewAddress = IPv4Of(NewAddress);
  r.NewPort = htons(Port);
  r.ProtocolCopy = Protocol;
  return r;
}

class LANPathTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    InitKnownIPProtocols();
    FPath->SetDefaultTarget(EngineTunnel);
  }

  // A parsed packet with its key, as the first receive stage or a tunnel
  // group's delivery hands it on; the path frees it.
  TPacketBuffer* Packet(std::vector<uint8_t> Bytes)
  {
    // Only IPv4 has a header checksum to fill in. It is done here, after a test has changed bytes
    // such as the TTL, so that the packet arrives valid.
    if ((Bytes[0] >> 4) == 4)
      SealIPv4(Bytes);
    TPacketBuffer* p = FLoader.Load(Bytes);
    // The key is written into the packet's Hash with segment 0. The flow table finds flows under
    // it, so it has to be there before the path sees the packet.
    BuildFlowKey(p->L3, p->L4, p->Hash, 0, p->Size);
    // The loader gives the packet up here, since the caller's TOwnedPacket becomes its owner.
    FLoader.Release(p);
    return p;
  }
  void FromLAN(std::vector<uint8_t> Bytes)
  {
    FPath->ProcessLANPacket(TOwnedPacket::Adopt(Packet(std::move(Bytes))));
  }
  void FromTunnel(std::vector<uint8_t> Bytes)
  {
    FPath->RouteTunnelPacket(EngineTunnel, TOwnedPacket::Adopt(Packet(std::move(Bytes))));
  }

  TManualClock FClock;
  TTestLAN FLAN;
  TPacketLoader FLoader;
  TRoutingCoreNAT FNAT{nullptr, FClock};
  THostStatistics FHosts{1024, 1000};
  TFakeTunnelEngine FEngine{&FLoader.Pools()};
  TRecordingTransmit FTransmit;
  TRecordingTun FTun;
  // Declared last so that it is destroyed first: its destructor still takes its two pointers back
  // from FEngine.
  std::unique_ptr<TLANPath> FPath =
      std::make_unique<TLANPath>(FLoader.Pools(), FLAN.Networks, FNAT, FHosts, &FEngine, FTransmit, FTun,
                                 TestLANTarget, TestServicesTarget, &FLAN.Tick, FClock);
};

TEST_F(LANPathTest, HandsItsRoadsToTheEngineAndTakesThemBack)
{
  EXPECT_EQ(static_cast<TTunnelPacketSink*>(FPath.get()), FEngine.Sink);
  EXPECT_EQ(static_cast<TRoutedFlowRelease*>(FPath.get()), FEngine.Release);
  // The engine outlives the path, so the path must clear both pointers when it goes, or the engine
  // would call into a destroyed object.
  FPath.reset();
  EXPECT_EQ(nullptr, FEngine.Sink);
  EXPECT_EQ(nullptr, FEngine.Release);
}

TEST_F(LANPathTest, LANPacketForARemoteNetworkReachesItsGroupInItsClass)
{
  FromLAN(IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4000, 53)));
  ASSERT_EQ(1u, FEngine.Queued.size());
  const auto& queued = FEngine.Queued[0];
  EXPECT_EQ(EngineClass, queued.ClassID);
  EXPECT_EQ(TestLANTarget, queued.SourceTarget);
  // Byte 8 is the TTL. Lowering it changes the header, so the checksum has to be corrected along
  // with it.
  EXPECT_EQ(63, queued.Bytes[8]) << "one hop spent";
  EXPECT_TRUE(ChecksumHolds(queued.Bytes.data(), 20));
  ASSERT_EQ(1u, FEngine.Flows.Records.size());
  EXPECT_EQ(EngineTunnel, FEngine.Flows.Records[0]->Target);
  ASSERT_NE(nullptr, FHosts.Find(HostAddress("192.168.1.5")));
  // The new flow is entered with its host. OnFlowFreed has to take this count back later.
  EXPECT_EQ(1u, FHosts.Find(HostAddress("192.168.1.5"))->Flows);

  FromLAN(IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4000, 53)));
  EXPECT_EQ(2u, FEngine.Queued.size());
  EXPECT_EQ(1u, FEngine.Flows.Records.size()) << "the second packet finds its flow";
}

TEST_F(LANPathTest, TunnelPacketsReachTheLANWithTheConfiguredNAT)
{
  struct TCase
  {
    const char* Name;
    bool Masquerade;
    uint16_t Port;
    const char* Source;
  };
  // The ports differ so that the second packet opens a flow of its own. With port 4001 again it
  // would find the first flow, decided before the masquerading rule existed. The rule stays once
  // added, so the masqueraded case has to come last.
  const TCase cases[] = {
      {"no masquerading", false, 4001, "10.20.0.7"},
      {"masqueraded", true, 4002, "192.168.1.1"},
  };
  for (const auto& c : cases)
  {
    FTransmit.Frames.clear();
    if (c.Masquerade)
      FNAT.SourceNAT().AddRule(Masquerade("10.20.0.0", "255.255.0.0", "192.168.1.1"));
    FromTunnel(IPv4(17, "10.20.0.7", "192.168.1.5", UDP(c.Port, 9000)));
    ASSERT_EQ(1u, FTransmit.Frames.size()) << c.Name;
    const auto& frame = FTransmit.Frames[0];
    const TMACAddress host = MACOf(0x05);
    // An Ethernet frame starts with the six bytes of the destination MAC, which must be the LAN
    // host's.
    EXPECT_EQ(std::vector<uint8_t>(host.Bytes, host.Bytes + 6),
              std::vector<uint8_t>(frame.begin(), frame.begin() + 6))
        << c.Name;
    const auto ip = FTransmit.Packets()[0];
    EXPECT_EQ(c.Source, SourceOf(ip)) << c.Name;
    EXPECT_EQ(63, ip[8]) << c.Name << ": one hop spent on the way out of the tunnel";
    EXPECT_TRUE(ChecksumHolds(ip.data(), 20)) << c.Name;
  }
  // The counter runs on across the loop, one for each of the two cases.
  EXPECT_EQ(2, FPath->Ingress().Released(irTunnelToLAN));
}

TEST_F(LANPathTest, BulkFlaggedTunnelPacketsGoToBulkBondingOrEndItForTheirConnection)
{
  struct TCase
  {
    const char* Name;
    bool Take;
    uint16_t Port;
    size_t Delivered;
  };
  const TCase cases[] = {
      {"taken by bulk bonding", true, 4101, 0},
      {"refused: delivered as it is, bulk bonding off for the flow", false, 4102, 1},
  };
  // Lives only as long as this test body, while the engine and the path are fixture members. The
  // engine's pointer to it is therefore cleared at the end.
  TFakeBulkBondingSide bulk(FLoader.Pools());
  FEngine.Bulk = &bulk;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    FTransmit.Frames.clear();
    bulk.Take = c.Take;
    bulk.TunnelPackets.clear();
    TPacketBuffer* p = Packet(IPv4(6, "10.20.0.7", "192.168.1.5", TCP(c.Port, 80, 0x02)));
    // Loading a packet doesn't set this flag, so the test marks it by hand. Bulk bonding is asked
    // in both cases; only its answer decides whether the path still delivers the packet itself.
    p->Flags |= pfBulkBonding;
    FPath->RouteTunnelPacket(EngineTunnel, TOwnedPacket::Adopt(p));
    ASSERT_EQ(bulk.TunnelPackets.size(), 1u);
    EXPECT_EQ(bulk.TunnelPackets[0], EngineTunnel);
    EXPECT_EQ(FTransmit.Frames.size(), c.Delivered);
    // An unflagged packet of the same flow never reaches bulk bonding.
    FromTunnel(IPv4(6, "10.20.0.7", "192.168.1.5", TCP(c.Port, 80, 0x10)));
    // Still 1 from the flagged packet, whether bulk bonding took that one or refused it.
    EXPECT_EQ(bulk.TunnelPackets.size(), 1u);
  }
  FEngine.Bulk = nullptr;
}

TEST_F(LANPathTest, PacketsForTheRouterReachTun0ThroughTheServicesNAT)
{
  // The first rule takes whatever is sent to the LAN address, the second only UDP to port 67 of
  // the limited broadcast.
  FNAT.TunPortForwarder().AddRule(ForwardTo("192.168.1.1", 0, 0, ServicesAddress));
  FNAT.TunPortForwarder().AddRule(ForwardTo("255.255.255.255", 17, 67, ServicesAddress));

  FromTunnel(IPv4(1, "10.20.0.7", "192.168.1.1", ICMP(8, 0, 7)));
  // ICMP type 5 is a redirect. It matches the same forwarding rule as the echo request before it,
  // but must not reach tun0.
  FromTunnel(IPv4(1, "10.20.0.7", "192.168.1.1", ICMP(5, 1, 8)));
  FromLAN(IPv4(17, "0.0.0.0", "255.255.255.255", UDP(68, 67)));

  ASSERT_EQ(2u, FTun.Written.size());
  EXPECT_EQ(ServicesAddress, DestinationOf(FTun.Written[0])) << "the echo request from the tunnel";
  // With a 20-byte IP header, byte 20 is the ICMP type; 8 is an echo request.
  EXPECT_EQ(8, FTun.Written[0][20]) << "an echo request";
  EXPECT_TRUE(ChecksumHolds(FTun.Written[0].data(), 20));
  EXPECT_EQ(ServicesAddress, DestinationOf(FTun.Written[1])) << "the DHCP request from the LAN";
  EXPECT_EQ(17, FTun.Written[1][9]);
  EXPECT_TRUE(ChecksumHolds(FTun.Written[1].data(), 20));
  EXPECT_EQ(1, FPath->ServicesRefused()) << "a redirect is never the services' business";
  // Both tunnel packets count here, the refused redirect included, although only one was written.
  // The DHCP request from the LAN has its own counter.
  EXPECT_EQ(2, FPath->Ingress().Released(irTunnelForServices));
  EXPECT_EQ(1, FPath->Ingress().Released(irForServices));
  EXPECT_TRUE(FEngine.Queued.empty());
}

TEST_F(LANPathTest, ALANHostReachesBothRouterAddressesAndHearsBackFromTheOneItAsked)
{
  // The rules the LAN networks give the services NAT for the LAN address
  // 192.168.1.1 and for tun0's own address.
  FLAN.Networks.SetServicesAddress(IPv4Of(ServicesAddress));
  FNAT.TunSourceNAT().AddRule(Masquerade(ServicesAddress, "255.255.255.255", "192.168.1.1"));
  FNAT.TunPortForwarder().AddRule(ForwardTo("192.168.1.1", 0, 0, ServicesAddress));
  FNAT.TunPortForwarder().AddRule(ForwardTo(ServicesAddress, 0, 0, ServicesAddress));

  struct TCase
  {
    const char* Name;
    const char* Asked;
    std::vector<uint8_t> Request;
    std::vector<uint8_t> Answer;
  };
  // The services answer from tun0's address in each case, so the answer alone doesn't tell which
  // address was asked. Only what the NAT kept from the request can restore it. Ports and ICMP ids
  // differ between the two addresses to keep their flows apart.
  const TCase cases[] = {
      {"DNS to tun0's address", ServicesAddress, IPv4(17, "192.168.1.5", ServicesAddress, UDP(4000, 53)),
       IPv4(17, ServicesAddress, "192.168.1.5", UDP(53, 4000))},
      {"ping of tun0's address", ServicesAddress, IPv4(1, "192.168.1.5", ServicesAddress, ICMP(8, 0, 7)),
       IPv4(1, ServicesAddress, "192.168.1.5", ICMP(0, 0, 7))},
      {"DNS to the LAN address", "192.168.1.1", IPv4(17, "192.168.1.5", "192.168.1.1", UDP(4001, 53)),
       IPv4(17, ServicesAddress, "192.168.1.5", UDP(53, 4001))},
      {"ping of the LAN address", "192.168.1.1", IPv4(1, "192.168.1.5", "192.168.1.1", ICMP(8, 0, 8)),
       IPv4(1, ServicesAddress, "192.168.1.5", ICMP(0, 0, 8))},
  };
  for (const auto& c : cases)
  {
    FTun.Written.clear();
    FTransmit.Frames.clear();
    FromLAN(c.Request);
    ASSERT_EQ(1u, FTun.Written.size()) << c.Name;
    EXPECT_EQ(ServicesAddress, DestinationOf(FTun.Written[0])) << c.Name;
    EXPECT_EQ("192.168.1.5", SourceOf(FTun.Written[0])) << c.Name;
    EXPECT_TRUE(ChecksumHolds(FTun.Written[0].data(), 20)) << c.Name;

    TOwnedPacket answer = TOwnedPacket::Adopt(Packet(c.Answer));
    // Translation comes before routing: the packet must already carry the asked address as its
    // source when it is sent.
    ASSERT_TRUE(FPath->TranslateTunPacket(*answer)) << c.Name;
    ASSERT_EQ(trSent, FPath->RouteTunPacket(answer)) << c.Name;
    ASSERT_EQ(1u, FTransmit.Frames.size()) << c.Name;
    const auto ip = FTransmit.Packets()[0];
    EXPECT_EQ(c.Asked, SourceOf(ip)) << c.Name << ": a host takes answers only from the address it asked";
    EXPECT_EQ("192.168.1.5", DestinationOf(ip)) << c.Name;
    EXPECT_TRUE(ChecksumHolds(ip.data(), 20)) << c.Name;
  }
  EXPECT_TRUE(FEngine.Queued.empty());
}

TEST_F(LANPathTest, Tun0PacketsAreTranslatedThenRouted)
{
  FNAT.TunSourceNAT().AddRule(Masquerade(ServicesAddress, "255.255.255.255", "192.168.1.1"));
  TOwnedPacket own = TOwnedPacket::Adopt(Packet(IPv4(17, ServicesAddress, "192.168.1.5", UDP(5353, 9000))));
  ASSERT_TRUE(FPath->TranslateTunPacket(*own));
  EXPECT_EQ(trSent, FPath->RouteTunPacket(own));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  const auto ip = FTransmit.Packets()[0];
  EXPECT_EQ("192.168.1.1", SourceOf(ip)) << "the services answer from the LAN address";
  EXPECT_TRUE(ChecksumHolds(ip.data(), 20));

  TPacketBuffer* stranger = Packet(IPv4(17, "100.64.0.9", "192.168.1.5", UDP(5353, 9000)));
  EXPECT_FALSE(FPath->TranslateTunPacket(*stranger));
  FLoader.Pools().FreePacket(stranger, 0);

  // Traffic of the services may also leave through a tunnel. The services target must then be
  // recorded as its source, not the LAN.
  TOwnedPacket outward = TOwnedPacket::Adopt(Packet(IPv4(17, ServicesAddress, "10.20.0.7", UDP(5353, 9000))));
  ASSERT_TRUE(FPath->TranslateTunPacket(*outward));
  EXPECT_EQ(trSent, FPath->RouteTunPacket(outward));
  ASSERT_EQ(1u, FEngine.Queued.size()) << "the services' own traffic into a tunnel";
  EXPECT_EQ(TestServicesTarget, FEngine.Queued[0].SourceTarget);
}

TEST_F(LANPathTest, RefusedTargetsAreCountedAndFreed)
{
  // A tunnel packet whose default route leads back into its tunnel.
  FromTunnel(IPv4(17, "10.20.0.7", "8.8.8.8", UDP(4000, 53)));
  // Without a default target the second packet has nowhere to go. It uses another address so that
  // it is decided anew, and both refusals land in the same counter.
  FPath->SetDefaultTarget(-1);
  FromTunnel(IPv4(17, "10.20.0.7", "8.8.4.4", UDP(4000, 53)));
  EXPECT_EQ(2, FPath->TunnelPacketsRefused());

  FPath->SetDefaultTarget(EngineTunnel);
  // An unconnected tunnel is refused while routing. Below, the tunnel is connected but its group
  // turns the packet down when it is queued, which is a later step with its own counter.
  FEngine.Connected = false;
  FromLAN(IPv4(17, "192.168.1.5", "10.30.0.1", UDP(4000, 53)));
  EXPECT_EQ(1, FPath->Ingress().Released(irV4Refused));

  FEngine.Connected = true;
  FEngine.Refuse = true;
  FromLAN(IPv4(17, "192.168.1.5", "10.40.0.1", UDP(4000, 53)));
  EXPECT_EQ(1, FPath->Ingress().Released(irGroupRefused));
  EXPECT_TRUE(FEngine.Queued.empty());
  EXPECT_TRUE(FTransmit.Frames.empty());
}

// The test plays the engine's part in a flow's end: it asks whether the flow may expire, then
// reports it freed.
TEST_F(LANPathTest, FreedFlowsGiveBackTheirHostsAndNATRecords)
{
  FNAT.SourceNAT().AddRule(Masquerade("10.20.0.0", "255.255.0.0", "192.168.1.1"));
  FromTunnel(IPv4(17, "10.20.0.7", "192.168.1.5", UDP(4100, 9000)));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  EXPECT_EQ(1u, FNAT.SourceNAT().FlowCount());
  const TIPv4orV6Address remote = HostAddress("10.20.0.7");
  ASSERT_NE(nullptr, FHosts.Find(remote));
  EXPECT_EQ(1u, FHosts.Find(remote)->Flows);

  ASSERT_EQ(1u, FEngine.Flows.Records.size());
  TRoutedFlow& flow = *FEngine.Flows.Records[0];
  EXPECT_TRUE(FEngine.Release->MayFlowExpire(flow));
  FEngine.Release->OnFlowFreed(flow);
  EXPECT_EQ(0u, FNAT.SourceNAT().FlowCount());
  EXPECT_EQ(0u, FHosts.Find(remote)->Flows);
  // Losing its last flow doesn't remove a host at once. Source and destination both stay findable
  // with a count of 0 and are listed as idle.
  EXPECT_EQ(2, FHosts.IdleCount()) << "both hosts wait for their expiry";
}

TEST_F(LANPathTest, WithoutAnEngineEveryFlowIsRefused)
{
  // Destroys the first path before the second is built. Assignment alone would construct the new
  // one first, and for a moment two paths would share the NAT, the hosts and the pools.
  FPath.reset();
  FPath = std::make_unique<TLANPath>(FLoader.Pools(), FLAN.Networks, FNAT, FHosts, nullptr, FTransmit, FTun,
                                     TestLANTarget, TestServicesTarget, &FLAN.Tick, FClock);
  FPath->SetDefaultTarget(EngineTunnel);
  FromLAN(IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4000, 53)));
  EXPECT_EQ(1, FPath->Ingress().Released(irV4Refused));
  const THostStats* host = FHosts.Find(HostAddress("192.168.1.5"));
  ASSERT_NE(nullptr, host);
  // The host entry remains, but its flow count is back at 0. A refusal that kept the count would
  // stop the host from ever becoming idle.
  EXPECT_EQ(0u, host->Flows) << "the refused flow gave its hosts back";
}

std::vector<uint8_t> WithTTL(std::vector<uint8_t> Bytes, uint8_t TTL)
{
  // The hop limit is byte 7 of an IPv6 header and the TTL byte 8 of an IPv4 header. Packet()
  // computes the checksum afterwards, so it covers the new value.
  Bytes[(Bytes[0] >> 4) == 6 ? 7 : 8] = TTL;
  return Bytes;
}

TEST_F(LANPathTest, APacketOutOfATunnelSpendsOneHop)
{
  FNAT.TunPortForwarder().AddRule(ForwardTo("192.168.1.1", 0, 0, ServicesAddress));
  // The IPv6 packet goes on into the tunnel: the hop is spent whatever the
  // target.
  FPath->Router().SetWANRouteBack(true);
  const auto toLAN = IPv4(17, "10.20.0.7", "192.168.1.5", UDP(4200, 9000));
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    size_t ToLAN, ToServices, TimeExceeded;
    uint8_t LeftTTL; // of what reached the LAN
  };
  // TTL 2 reaches the LAN as 1, while 1 and 0 are used up and answered with a Time Exceeded. An
  // ICMP error that runs out gets no error in return, and the IPv6 packet ends without one here
  // too. What is meant for the router itself isn't forwarded, so TTL 1 is enough for it.
  const TCase cases[] = {
      {"TTL 2 to the LAN", WithTTL(toLAN, 2), 1, 0, 0, 1},
      {"TTL 1 to the LAN", WithTTL(toLAN, 1), 0, 0, 1, 0},
      {"TTL 0 to the LAN", WithTTL(toLAN, 0), 0, 0, 1, 0},
      {"a Time Exceeded with TTL 1", WithTTL(IPv4(1, "10.20.0.7", "192.168.1.5", ICMP(11, 0, 1)), 1), 0, 0, 0,
       0},
      {"TTL 1 to the router's services", WithTTL(IPv4(1, "10.20.0.7", "192.168.1.1", ICMP(8, 0, 3)), 1), 0, 1,
       0, 0},
      {"IPv6 hop limit 1", WithTTL(IPv6(17, "fd00::7", "fd01::5", UDP(4201, 9000)), 1), 0, 0, 0, 0},
  };
  // Counts along with the path's own counter, which isn't reset between cases. It ends at 4: TTL
  // 1, TTL 0, the Time Exceeded and the IPv6 packet.
  int64_t exhausted = 0;
  for (const auto& c : cases)
  {
    FTransmit.Frames.clear();
    FTun.Written.clear();
    FEngine.Queued.clear();
    FromTunnel(c.Packet);
    EXPECT_EQ(c.ToLAN, FTransmit.Frames.size()) << c.Name;
    EXPECT_EQ(c.ToServices, FTun.Written.size()) << c.Name;
    ASSERT_EQ(c.TimeExceeded, FEngine.Queued.size()) << c.Name;
    if (c.TimeExceeded > 0)
    {
      const auto& error = FEngine.Queued[0].Bytes;
      EXPECT_EQ("10.20.0.7", DestinationOf(error)) << c.Name << ": back into the tunnel";
      EXPECT_EQ(11, error[20]) << c.Name;
      EXPECT_TRUE(ChecksumHolds(error.data(), 20)) << c.Name;
    }
    if (c.ToLAN > 0)
    {
      EXPECT_EQ(c.LeftTTL, FTransmit.Packets()[0][8]) << c.Name;
      EXPECT_TRUE(ChecksumHolds(FTransmit.Packets()[0].data(), 20)) << c.Name;
    }
    if (c.ToLAN + c.ToServices == 0)
      ++exhausted;
    EXPECT_EQ(exhausted, FPath->TunnelHopsExhausted()) << c.Name;
  }
}

TEST_F(LANPathTest, PacketsOutOfATunnelAreCountedForTheirTwoTargets)
{
  TTargetTrafficTotals totals;
  FPath->SetTrafficTotals(&totals);
  FNAT.TunPortForwarder().AddRule(ForwardTo("192.168.1.1", 0, 0, ServicesAddress));
  // Lets a packet go from a tunnel back into a tunnel. Without it the third case would be refused
  // and prove nothing about the counting.
  FPath->Router().SetWANRouteBack(true);
  const auto toLAN = IPv4(17, "10.20.0.7", "192.168.1.5", UDP(4300, 9000, 100));
  const auto toServices = IPv4(1, "10.20.0.7", "192.168.1.1", ICMP(8, 0, 4));
  const auto onward = IPv4(17, "10.20.0.7", "10.99.0.1", UDP(4301, 9000, 50));
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    int32_t Target;
    bool Counted;
  };
  const TCase cases[] = {
      {"to the LAN", toLAN, TestLANTarget, true},
      {"to the router's services", toServices, TestServicesTarget, true},
      {"on into a tunnel: its group counts what it queues", onward, EngineTunnel, false},
  };
  uint64_t inBytes = 0, inPackets = 0;
  for (const auto& c : cases)
  {
    // Totals keep growing over the cases, so each one is judged by its difference.
    const TTrafficTotals before = totals.Totals(c.Target);
    FromTunnel(c.Packet);
    const TTrafficTotals after = totals.Totals(c.Target);
    // The whole IP packet counts, headers included. A case that isn't counted must leave the
    // totals of its target unchanged.
    const uint64_t bytes = c.Counted ? c.Packet.size() : 0;
    EXPECT_EQ(before.OutBytes + bytes, after.OutBytes) << c.Name;
    EXPECT_EQ(before.OutPackets + (c.Counted ? 1 : 0), after.OutPackets) << c.Name;
    inBytes += bytes;
    inPackets += c.Counted ? 1 : 0;
  }
  EXPECT_EQ(1u, FEngine.Queued.size());
  // The packet to the LAN and the one to the services came in from this tunnel, which makes 2. The
  // one going on into a tunnel is missing on the incoming side as well.
  EXPECT_EQ(inBytes, totals.Totals(EngineTunnel).InBytes);
  EXPECT_EQ(inPackets, totals.Totals(EngineTunnel).InPackets);

  // A packet the decision refuses is no traffic between two targets.
  FPath->SetDefaultTarget(-1);
  // Route back is still allowed here, so it is the missing default target that gets this packet
  // refused. The total must stay at 2.
  FromTunnel(IPv4(17, "10.20.0.7", "8.8.8.8", UDP(4302, 53)));
  EXPECT_EQ(inPackets, totals.Totals(EngineTunnel).InPackets);
}

TEST_F(LANPathTest, AQueuedResetIsRoutedAgainAsFromTheLAN)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    uint32_t CutTo; // 0: whole
    bool Routed;
  };
  // Only a TCP segment with the reset bit, 0x04, is routed, alone or together with ACK (0x14).
  // Each case has its own source port and so can't find the flow of an earlier one.
  const TCase cases[] = {
      {"reset", IPv4(6, "192.168.1.5", "10.20.0.7", TCP(4400, 80, 0x04)), 0, true},
      {"reset and ack", IPv4(6, "192.168.1.5", "10.20.0.7", TCP(4401, 80, 0x14)), 0, true},
      {"ack", IPv4(6, "192.168.1.5", "10.20.0.7", TCP(4402, 80, 0x10)), 0, false},
      {"syn", IPv4(6, "192.168.1.5", "10.20.0.7", TCP(4403, 80, 0x02)), 0, false},
      {"UDP with the bit in its payload", IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4404, 80, 16)), 0, false},
      {"reset cut before its flags", IPv4(6, "192.168.1.5", "10.20.0.7", TCP(4405, 80, 0x04)), 33, false},
  };
  for (const auto& c : cases)
  {
    std::vector<uint8_t> bytes = c.Packet;
    // Byte 13 after the IP header holds the flags in TCP. In this UDP packet it is payload, and
    // setting the same bit there shows that the protocol is checked first.
    if (c.Packet[9] == 17)
      bytes[20 + 13] = 0x04;
    TPacketBuffer* p = Packet(bytes);
    // The flags are at index 20 + 13 = 33, so a size of 33 ends just before them. The byte is
    // still in the buffer, but the path must go by the size and not read it. The key was built
    // earlier from the full packet.
    if (c.CutTo != 0)
      p->Size = c.CutTo;
    const size_t flowsBefore = FEngine.Flows.Records.size();
    const int32_t classifiedBefore = FEngine.Classified;
    TRoutedFlow* flow = FPath->RouteQueuedReset(*p);
    EXPECT_EQ(c.Routed, flow != nullptr) << c.Name;
    // A packet that isn't a reset must leave no trace: no flow record and no classification.
    EXPECT_EQ(flowsBefore + (c.Routed ? 1 : 0), FEngine.Flows.Records.size()) << c.Name;
    EXPECT_EQ(classifiedBefore + (c.Routed ? 1 : 0), FEngine.Classified) << c.Name;
    if (flow == nullptr)
      continue;
    // The flow is entered as if the packet had just come from the LAN, with target and class
    // decided anew.
    EXPECT_EQ(TestLANTarget, flow->SourceTarget) << c.Name;
    EXPECT_EQ(EngineTunnel, flow->Target) << c.Name;
    EXPECT_EQ(EngineClass, flow->TrafficClassID) << c.Name;
    EXPECT_EQ(flow, FEngine.Flows.GetFlow(p->Hash))
        << c.Name << ": the table knows it under the packet's key";
  }
  EXPECT_TRUE(FEngine.Queued.empty()) << "the caller keeps the packet";
}

TEST_F(LANPathTest, DiscoveryFromTheLANIsAnsweredByTheIPv6Resolver)
{
  TRecordingV6Resolver resolver(&FLAN.Tick);
  resolver.AddInterface(0, Address6("2001:db8::1"), MAC6(1));
  resolver.AddRoute(0, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{}, false);
  resolver.MarkChanged();
  resolver.TimerTick();
  FPath->SetV6Resolver(&resolver);
  const TMACAddress host = MAC6(5);
  // A neighbor solicitation from 2001:db8::5 for 2001:db8::1, the address given to the resolver's
  // interface. It goes to the solicited-node multicast group, whose last 24 bits are those of the
  // address asked for.
  TPacketBuffer* p =
      FLoader.Load(ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &host)));
  BuildFlowKey(p->L3, p->L4, p->Hash, 0, p->Size);
  FLoader.Release(p);
  FPath->ProcessLANPacket(TOwnedPacket::Adopt(p));
  // The resolver takes the packet, so it is counted under this reason and not routed further.
  EXPECT_EQ(1, FPath->Ingress().Released(irV6TakenByResolver));
  // The path lets go of the resolver before it goes.
  FPath->SetV6Resolver(nullptr);
  ASSERT_EQ(1u, resolver.Frames.size());
  // Behind 14 bytes of Ethernet and 40 of IPv6 header, byte 54 is the ICMPv6 type; 136 is a
  // neighbor advertisement.
  EXPECT_EQ(136, resolver.Frames[0].Bytes[54]) << "answered with an advertisement";
}

} // namespace
} // namespace corvalin::test
