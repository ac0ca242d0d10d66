/*
 * Follows routes with a gateway on the LAN from a daemon's change to the two places that use them:
 * the resolver, asked for the MAC address of the next hop, and a shared list of LAN networks. The
 * fixture plays both ends of that list, with a publisher handed to the code under test and a
 * reader that records additions and removals as text. Nothing runs on its own here: list changes
 * become visible when Changes or ProcessRequests is called. The resolver takes a route at once,
 * while the list can run out of records.
 */
#include "dynamicrouting/daemongatewayroutes.h"

#include "appliance/lanrecord.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"
#include "routingcore/routeresolver.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The family follows from the network, 2 for IPv4 and 10 for IPv6. VLAN 0 stands for the plain LAN
// interface, and 5 belongs to eth0.5.
TZebraRoute GatewayRoute(const char* Network, uint16_t Length, const char* Gateway, uint16_t VLAN)
{
  TZebraRoute Route{};
  StrToAddress(Network, Route.Network);
  StrToAddress(Gateway, Route.Gateway);
  Route.PrefixLength = Length;
  Route.VLANID = VLAN;
  Route.Family = IsIPv4Address(Route.Network) ? 2 : 10;
  Route.Metric = 20;
  return Route;
}

struct DaemonGatewayRoutesTest : ::testing::Test
{
  // Order matters: the resolver uses the members above it and the clients use the list, so each is
  // built after what it refers to and destroyed before it.
  test::TFakeARPSystem System;
  TARPResolver ARP{System};
  std::atomic<uint32_t> Tick{5000};
  TRouteResolverThread Resolver{ARP, &Tick};
  // Four records beside the ones left to the other publishers.
  TSharedListManager List{LANSharedListItemSize, TDaemonGatewayRoutes::ReservedRecords + 4,
                          LANSharedListName};
  TSharedMessageClient Publisher{&List};
  TSharedMessageClient Reader{&List};
  std::vector<std::string> Seen; // "+network/mask via gateway VLAN n kind k"

  void SetUp() override
  {
    for (const char* Name : {"eth0", "eth0.5"})
    {
      ARP.AddInterface(Name);
      Resolver.AddInterface(Name);
    }
    // The last MAC byte tells the gateways apart, and NextHop returns just that byte: 0xFE comes
    // back as "254".
    System.Kernel[test::IPv4Of("192.168.1.254")] = test::MACOf(0xFE);
    System.Kernel[test::IPv4Of("192.168.5.254")] = test::MACOf(0xF5);
    Reader.SetOnItemAdded(&Added, this);
    Reader.SetOnItemRemoved(&Removed, this);
    List.SetUnsubscribeTimeout(10);
    Reader.Subscribe(0);
    // The subscription is a request like any other; handled here, it is in place before a test
    // publishes its first record.
    List.ProcessRequests();
  }

  static std::string Text(const void* Item)
  {
    TLANRecord Record;
    // The item arrives as untyped bytes, so it is copied into a record instead of being read
    // through a cast pointer.
    std::memcpy(&Record, Item, sizeof Record);
    return AddressToStr(Record.Network) + "/" + AddressToStr(Record.Mask) + " via " +
           AddressToStr(Record.Gateway) + " VLAN " + std::to_string(Record.VLANId) + " kind " +
           std::to_string(Record.Kind) + " last " + AddressToStr(Record.LastAddress);
  }
  static void Added(void* Self, void* Item)
  {
    static_cast<DaemonGatewayRoutesTest*>(Self)->Seen.push_back("+" + Text(Item));
  }
  static void Removed(void* Self, void* Item)
  {
    static_cast<DaemonGatewayRoutesTest*>(Self)->Seen.push_back("-" + Text(Item));
  }
  std::vector<std::string> Changes()
  {
    // The manager must go first, as it passes the published changes on to the reader. Swapping
    // empties Seen, so each call returns what is new since the last.
    List.ProcessRequests();
    Reader.ProcessIncoming();
    std::vector<std::string> Out;
    Out.swap(Seen);
    return Out;
  }
  std::string NextHop(const char* Interface, const char* Address)
  {
    TMACAddress MAC{};
    if (!Resolver.ResolveIP(Interface, test::IPv4Of(Address), MAC))
      return "none";
    return std::to_string(MAC.Bytes[5]);
  }
};

TEST_F(DaemonGatewayRoutesTest, LANGatewaysReachTheResolverAndTheLANList)
{
  TDaemonGatewayRoutes Routes(&Resolver);
  Routes.SetLANList(&List, &Publisher);
  Routes.RouteChanged(GatewayRoute("10.2.0.0", 16, "192.168.1.254", 0), true);
  Routes.RouteChanged(GatewayRoute("10.5.1.0", 24, "192.168.5.254", 5), true);
  // Not a LAN next hop: another interface, IPv6, no gateway.
  Routes.RouteChanged(GatewayRoute("10.9.0.0", 16, "100.64.0.1", ZebraNoVLAN), true);
  Routes.RouteChanged(GatewayRoute("2001:db8::", 32, "fe80::1", 0), true);
  Routes.RouteChanged(GatewayRoute("10.8.0.0", 16, "0.0.0.0", 0), true);
  // The same route again changes nothing.
  Routes.RouteChanged(GatewayRoute("10.2.0.0", 16, "192.168.1.254", 0), true);
  // Six calls leave two routes: three have no usable LAN gateway and one is a repeat.
  EXPECT_EQ(Routes.Count(), 2u);
  EXPECT_EQ(NextHop("eth0", "10.2.3.4"), std::to_string(0xFE));
  EXPECT_EQ(NextHop("eth0.5", "10.5.1.7"), std::to_string(0xF5));
  EXPECT_EQ(NextHop("eth0", "10.9.0.1"), "none");
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           "+10.2.0.0/255.255.0.0 via 192.168.1.254 VLAN 0 kind 5 last 10.2.255.255",
                           "+10.5.1.0/255.255.255.0 via 192.168.5.254 VLAN 5 kind 5 last 10.5.1.255"}));

  Routes.RouteChanged(GatewayRoute("10.2.0.0", 16, "192.168.1.254", 0), false);
  EXPECT_EQ(NextHop("eth0", "10.2.9.9"), "none") << "an address not resolved before has no route now";
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           "-10.2.0.0/255.255.0.0 via 192.168.1.254 VLAN 0 kind 5 last 10.2.255.255"}));

  // The control thread's stop: the list's client goes, its records with it.
  Routes.SetLANList(nullptr, nullptr);
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           "-10.5.1.0/255.255.255.0 via 192.168.5.254 VLAN 5 kind 5 last 10.5.1.255"}));
  EXPECT_EQ(NextHop("eth0.5", "10.5.1.7"), std::to_string(0xF5)) << "the resolver keeps it until the end";
  Routes.Clear();
  EXPECT_EQ(Routes.Count(), 0u);
  EXPECT_EQ(NextHop("eth0.5", "10.5.1.99"), "none");
}

TEST_F(DaemonGatewayRoutesTest, RoutesWaitForFreeRecordsWithoutBlocking)
{
  test::TCaptureLog Log;
  TDaemonGatewayRoutes Routes(&Resolver);
  Routes.SetLANList(&List, &Publisher);
  for (int32_t I = 0; I < 6; ++I)
    Routes.RouteChanged(GatewayRoute(("10.2" + std::to_string(I) + ".0.0").c_str(), 16, "192.168.1.254", 0),
                        true);
  EXPECT_EQ(Changes().size(), 4u) << "four free beside the reserve";
  EXPECT_EQ(Routes.Waiting(), 2u);
  int32_t Lines = 0;
  for (const std::string& Line : Log.Messages())
    Lines += Line.find("No free LAN network record") != std::string::npos;
  EXPECT_EQ(Lines, 1) << "logged once while starved";
  EXPECT_TRUE(
      Log.Contains("[Dynamic Routing] No free LAN network record for the route to 10.24.0.0 via "
                   "192.168.1.254: traffic from the tunnels to it waits before it is sent to the LAN"));
  EXPECT_EQ(NextHop("eth0", "10.24.0.1"), std::to_string(0xFE)) << "the resolver does not wait";

  // Two routes go: their records come back to the pool and the waiting ones
  // take them at the next pass.
  Routes.RouteChanged(GatewayRoute("10.20.0.0", 16, "192.168.1.254", 0), false);
  Routes.RouteChanged(GatewayRoute("10.21.0.0", 16, "192.168.1.254", 0), false);
  EXPECT_EQ(Changes().size(), 2u);
  // Changes ran the manager before the reader saw the removals, so it takes another pass until the
  // two records are free again.
  List.ProcessRequests();
  Routes.PublishWaiting();
  EXPECT_EQ(Routes.Waiting(), 0u);
  EXPECT_EQ(Changes().size(), 2u);
  Routes.Clear();
  EXPECT_EQ(Changes().size(), 4u);
}

} // namespace
} // namespace corvalin
