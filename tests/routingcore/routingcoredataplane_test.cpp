#include "routingcore/routingcorethread.h"

#include "fakearpsystem.h"
#include "foundation/ipprotocols.h"
#include "lantestnetworks.h"
#include "routingcore/routeregistry.h"
#include "support/fakecommandrunner.h"
#include "testpackets.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

using namespace corvalin::test;

std::vector<uint8_t> EthernetFrame(const uint8_t (&Source)[6], uint16_t EtherType,
                                   const std::vector<uint8_t>& Payload)
{
  std::vector<uint8_t> f = {0x02, 0xAA, 0, 0, 0, 1};
  f.insert(f.end(), Source, Source + 6);
  f.insert(f.end(), {uint8_t(EtherType >> 8), uint8_t(EtherType)});
  f.insert(f.end(), Payload.begin(), Payload.end());
  return f;
}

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

  test::TFakeCommandRunner FCommands;
  TRouteRegistry FRegistry{nullptr};
  TFakeARPSystem FSystem;
  TARPResolver FARP{FSystem};
  std::atomic<uint32_t> FTick{100};
  TRouteResolverThread FResolver{FARP, &FTick};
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
  ASSERT_EQ(1u, FSystem.Written.size());
  EXPECT_EQ(IPv4Of("192.168.1.7"), FSystem.Written[0].second);
}

TEST(RoutingCoreDataPlaneWithoutResolver, KnowsNoLANNetworks)
{
  test::TFakeCommandRunner commands;
  TRouteRegistry registry{nullptr};
  TRoutingCoreThreadOptions options;
  options.PinToCPU = false;
  TRoutingCoreThread thread(registry, options);
  EXPECT_EQ(nullptr, thread.DataPlane().Networks());
  EXPECT_FALSE(thread.DataPlane().DataPlaneReady());
}

} // namespace
} // namespace corvalin
