/*
 * Drives the routing core's data path by hand, without a network and without starting its thread.
 * LAN frames enter the receive stage as plain bytes, where sources are learned and filtered, and
 * go on to a fake tunnel engine once a path is attached. Packets from the tunnel come back through
 * the engine's sink and end in a recording transmit, or wait there until the LAN host's MAC is
 * known. Attach links these parts, so the tests that forward packets call it first. ARP and the
 * LAN port's rings are faked as well.
 */
#include "routingcore/routingcorethread.h"

#include "foundation/ipprotocols.h"
#include "routingcore/packetparsing.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingcorenat.h"
#include "tests/routingcore/checksumcheck.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/fakeengine.h"
#include "tests/routingcore/faketunsystem.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// Puts a 14-byte header without a VLAN tag in front of the payload: a fixed destination, the
// source and the EtherType, high byte first, so 0x0806 becomes 08 06.
std::vector<uint8_t> EthernetFrame(const uint8_t (&Source)[6], uint16_t EtherType,
                                   const std::vector<uint8_t>& Payload)
{
  std::vector<uint8_t> f = {0x02, 0xAA, 0, 0, 0, 1};
  f.insert(f.end(), Source, Source + 6);
  f.insert(f.end(), {uint8_t(EtherType >> 8), uint8_t(EtherType)});
  f.insert(f.end(), Payload.begin(), Payload.end());
  return f;
}

// Builds an ARP message for Ethernet and IPv4, with address lengths 6 and 4 and operation 2, a
// reply. The ten zeros stand for the target's MAC and IP, which makes 28 bytes in all.
std::vector<uint8_t> ARPReply(const uint8_t (&SenderMAC)[6], std::vector<uint8_t> SenderIP)
{
  std::vector<uint8_t> a = {0, 1, 8, 0, 6, 4, 0, 2};
  a.insert(a.end(), SenderMAC, SenderMAC + 6);
  a.insert(a.end(), SenderIP.begin(), SenderIP.end());
  a.insert(a.end(), 10, 0);
  return a;
}

class RoutingCoreDataPlaneTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    InitKnownIPProtocols();
    FARP.AddInterface("eth0");
    FResolver.AddInterface("eth0");
    FResolver.AddRoute("eth0", IPv4Of("192.168.1.0"), IPv4Of("255.255.255.0"), 0);
    TRoutingCoreThreadOptions options;
    options.PacketLowMark = 2;
    options.PacketHighMark = 4;
    options.PinToCPU = false;
    options.RouteResolver = &FResolver;
    // The LAN port's supervision would reach the host's eth0 otherwise.
    options.TunSystem = &FTuns;
    FThread = std::make_unique<TRoutingCoreThread>(FRegistry, options);
    FNetworks = FThread->DataPlane().Networks();
    ASSERT_NE(nullptr, FNetworks);
    FNetworks->OnLANNetworkAdded(
        LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
    FNetworks->OnInterfaceState(LANInterfaceAttribute, LANFlagRouteFilter);
  }

  void Receive(const std::vector<uint8_t>& Frame)
  {
    FThread->DataPlane().Receive().OnLANFrame(Frame.data(), uint32_t(Frame.size()), 0, 0);
  }
  int64_t Dropped(int32_t Reason) { return FThread->DataPlane().Receive().DropCount(Reason); }
  // A pooled packet as it comes out of the tunnel, its headers parsed.
  TOwnedPacket TunnelPacket(const std::vector<uint8_t>& Bytes)
  {
    TOwnedPacket p = TOwnedPacket::Adopt(FThread->Packets().AllocPacket(uint32_t(Bytes.size()), 0));
    // The IP header starts 28 bytes into the buffer, which leaves headroom in front of it; Size
    // counts the IP bytes alone.
    p->L3 = p->Data() + 28;
    std::memcpy(p->L3, Bytes.data(), Bytes.size());
    p->Size = uint32_t(Bytes.size());
    // Parsing comes before the flow key, which reads L4: this helper sets only L3 and Size itself.
    EXPECT_TRUE(ParsePacketHeaders(p.Get(), false, 0));
    BuildFlowKey(p->L3, p->L4, p->Hash, 0, p->Size);
    return p;
  }

  test::TFakeCommandRunner FCommands;
  TRouteRegistry FRegistry{nullptr};
  TFakeARPSystem FSystem;
  test::TFakeTunSystem FTuns;
  TARPResolver FARP{FSystem};
  std::atomic<uint32_t> FTick{100};
  TRouteResolverThread FResolver{FARP, &FTick};
  // Declared after the registry, the resolver and the fakes it was given, so it is destroyed
  // before them. FNetworks points into its data plane and must not be used once the thread is
  // reset.
  std::unique_ptr<TRoutingCoreThread> FThread;
  TLANNetworks* FNetworks = nullptr;
};

TEST_F(RoutingCoreDataPlaneTest, ReceiveStageLearnsAndFiltersThroughTheLANNetworks)
{
  constexpr uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x05};
  Receive(EthernetFrame(host, 0x0800, IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1, 2))));
  EXPECT_EQ(0, Dropped(ldRouteFilter));
  TMACAddress mac{};
  ASSERT_TRUE(FNetworks->RouteCache(0)->ResolveNextHop(IPv4Of("192.168.1.5"), mac));
  EXPECT_EQ(MACOf(0x05), mac) << "learned from the frame (the kernel's table is empty)";

  Receive(EthernetFrame(host, 0x0800, IPv4(17, "10.9.9.9", "8.8.8.8", UDP(1, 2))));
  EXPECT_EQ(1, Dropped(ldRouteFilter)) << "a source the LAN cannot route back to";

  Receive(EthernetFrame(host, 0x0800, IPv4(17, "192.168.1.1", "192.168.1.9", UDP(1, 2))));
  EXPECT_EQ(1, Dropped(ldRouterOwnIPv4)) << "the router's own address as a LAN source";

  constexpr uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x07};
  Receive(EthernetFrame(other, 0x0806, ARPReply(other, {192, 168, 1, 7})));
  EXPECT_TRUE(FSystem.Written.empty()) << "an answer nobody asked for";
  // The same reply is received before and after this request, and only the second time is it
  // written to the kernel's table.
  ASSERT_TRUE(FARP.SendRequest("eth0", IPv4Of("192.168.1.7")));
  Receive(EthernetFrame(other, 0x0806, ARPReply(other, {192, 168, 1, 7})));
  ASSERT_EQ(1u, FSystem.Written.size());
  EXPECT_EQ(IPv4Of("192.168.1.7"), FSystem.Written[0].second);
}

TEST_F(RoutingCoreDataPlaneTest, LANFrameForARemoteNetworkReachesTheEngine)
{
  TFakeTunnelEngine engine(&FThread->Packets());
  TRecordingTransmit transmit;
  FThread->DataPlane().Attach(FThread->NAT(), FThread->Hosts(), &engine, &FTick, &transmit);
  ASSERT_NE(nullptr, FThread->DataPlane().Path());
  FThread->DataPlane().Path()->SetDefaultTarget(EngineTunnel);
  EXPECT_EQ(static_cast<TTunnelPacketSink*>(FThread->DataPlane().Path()), engine.Sink);

  constexpr uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x05};
  auto packet = IPv4(17, "192.168.1.5", "10.20.0.7", UDP(4000, 53));
  SealIPv4(packet);
  Receive(EthernetFrame(host, 0x0800, packet));
  ASSERT_EQ(1u, engine.Queued.size());
  EXPECT_EQ(EngineClass, engine.Queued[0].ClassID);
  uint32_t destination;
  // Bytes 16 to 19 of an IPv4 header hold the destination. Copying them keeps their network order
  // and avoids an unaligned read.
  std::memcpy(&destination, engine.Queued[0].Bytes.data() + 16, 4);
  EXPECT_EQ(IPv4Of("10.20.0.7"), destination);

  // Back from the tunnel, the answer reaches the host on the LAN.
  auto answer = IPv4(17, "10.20.0.7", "192.168.1.5", UDP(53, 4000));
  SealIPv4(answer);
  engine.Sink->RouteTunnelPacket(EngineTunnel, TunnelPacket(answer));
  ASSERT_EQ(1u, transmit.Frames.size());
  // One hop spent on the way out of the tunnel, the checksum kept right.
  --answer[8];
  SealIPv4(answer);
  EXPECT_EQ(answer, transmit.Packets()[0]);

  FThread->DataPlane().Attach(FThread->NAT(), FThread->Hosts(), nullptr, &FTick, &transmit);
  EXPECT_EQ(nullptr, engine.Sink) << "a new path takes the roads back from the old engine";
}

// The first packet from the tunnel to a LAN host nobody has asked for yet
// waits for the host's ARP reply and leaves with it.
TEST_F(RoutingCoreDataPlaneTest, PacketToAnUnresolvedHostLeavesWithItsARPReply)
{
  TFakeTunnelEngine engine(&FThread->Packets());
  TRecordingTransmit transmit;
  FThread->DataPlane().Attach(FThread->NAT(), FThread->Hosts(), &engine, &FTick, &transmit);
  auto packet = IPv4(17, "10.20.0.7", "192.168.1.9", UDP(53, 4000));
  SealIPv4(packet);
  engine.Sink->RouteTunnelPacket(EngineTunnel, TunnelPacket(packet));
  EXPECT_TRUE(transmit.Frames.empty());
  // The packet is held and not dropped: its failed lookup leaves it waiting for the MAC of
  // 192.168.1.9.
  EXPECT_EQ(1, FThread->DataPlane().Path()->Delivery().Waiting().Count());

  constexpr uint8_t host[6] = {0x02, 0, 0, 0, 0, 0x09};
  Receive(EthernetFrame(host, 0x0806, ARPReply(host, {192, 168, 1, 9})));
  // Receiving the reply is enough to send the packet, with no further call. The first six bytes of
  // the frame are its destination MAC, which must be the one in the reply.
  ASSERT_EQ(1u, transmit.Frames.size());
  EXPECT_EQ(std::vector<uint8_t>(host, host + 6),
            std::vector<uint8_t>(transmit.Frames[0].begin(), transmit.Frames[0].begin() + 6));
  // Byte 8 is the TTL. Lowering it by one and sealing again turns the packet sent into the one
  // expected, so the comparison covers the header checksum too.
  --packet[8];
  SealIPv4(packet);
  EXPECT_EQ(packet, transmit.Packets()[0]);
  EXPECT_EQ(0, FThread->DataPlane().Path()->Delivery().Waiting().Count());
  // The path goes before the engine and the transmit it uses.
  FThread.reset();
}

TEST_F(RoutingCoreDataPlaneTest, LANRecordsGiveTheServicesTheirNATRules)
{
  // The main address of the set-up: the services leave the LAN from it, and
  // get its DHCP, set-up, own and broadcast traffic.
  EXPECT_EQ(1u, FThread->NAT().TunSourceNAT().Rules().size());
  EXPECT_EQ(IPv4Of("192.168.1.1"), FThread->NAT().TunSourceNAT().Rules()[0].MaskAddress);
  EXPECT_EQ(4u, FThread->NAT().TunPortForwarder().Rules().size());
  // The record repeats the values the fixture added, and both kinds of rules must go with it, not
  // just the source NAT.
  FNetworks->OnLANNetworkRemoved(
      LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
  EXPECT_TRUE(FThread->NAT().TunSourceNAT().Rules().empty());
  EXPECT_TRUE(FThread->NAT().TunPortForwarder().Rules().empty());
}

// The LAN port's rings "open" as told; the MAC is fixed.
TEST(RoutingCoreDataPlaneLANPort, ReopensOnRequestWithTheCurrentNetworks)
{
  test::TFakeCommandRunner commands;
  TRouteRegistry registry{nullptr};
  TFakeARPSystem arpSystem;
  TARPResolver arp{arpSystem};
  std::atomic<uint32_t> tick{100};
  TRouteResolverThread resolver{arp, &tick};
  TFakeTunSystem system;
  TRoutingCoreThreadOptions options;
  options.PinToCPU = false;
  options.RouteResolver = &resolver;
  options.TunSystem = &system;
  TRoutingCoreThread thread(registry, options);
  TLANPort* port = thread.DataPlane().LANPort();
  ASSERT_NE(nullptr, port);
  EXPECT_TRUE(system.Rings.empty()) << "the port opens in the thread's first tick, not before";

  // The request only marks the port; the rings open in SuperviseLANPort. The network is added
  // between the two, so the filter has to be built from the addresses known at opening, not at the
  // request.
  thread.RequestLANReopen();
  EXPECT_TRUE(port->ReopenRequested());
  thread.DataPlane().Networks()->OnLANNetworkAdded(
      LANNet(lkMainIPv4, "192.168.7.1", "192.168.7.0", "255.255.255.0", "192.168.7.255"));
  thread.DataPlane().SuperviseLANPort();
  EXPECT_FALSE(port->ReopenRequested()) << "the request is handled once";
  ASSERT_EQ(2u, system.Rings.size());
  EXPECT_EQ("eth0", system.Rings[0].InterfaceName);
  EXPECT_NE(std::string::npos, system.Rings[0].FilterExpression.find("dst host 192.168.7.1"));
  EXPECT_NE(std::string::npos, system.Rings[0].FilterExpression.find("dst host 192.168.7.255"));
}

TEST(RoutingCoreDataPlaneWithoutResolver, KnowsNoLANNetworks)
{
  test::TFakeCommandRunner commands;
  TRouteRegistry registry{nullptr};
  TRoutingCoreThreadOptions options;
  // RouteResolver is left unset, and without one the data plane creates no LAN networks, so users
  // of Networks() must expect null.
  options.PinToCPU = false;
  TRoutingCoreThread thread(registry, options);
  EXPECT_EQ(nullptr, thread.DataPlane().Networks());
  EXPECT_FALSE(thread.DataPlane().DataPlaneReady());
}

} // namespace
} // namespace corvalin::test
