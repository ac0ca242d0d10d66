/*
 * Exercises the server side of the zebra connection against test daemons: routes a daemon adds go
 * into a shared table and are sent on to the daemons that asked for that route type. Each test
 * queues messages on a peer, calls World.Poll to let the server work, and compares what the peers
 * received as lines of text made by Describe. Receive hands over what has arrived since the last
 * call, so the tests drain it between steps. Besides daemon routes, the tests cover the exchange
 * table, whose tunnel routes depend on the state of their target.
 */
#include "dynamicrouting/corvalinzebraserver.h"
#include "dynamicrouting/zebrarouting.h"
#include "tests/dynamicrouting/zebratestpeer.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::DaemonIPv4Route;
using test::TReceivedZebraMessage;
using test::TZebraTestWorld;

// A route message as the daemon reads it: "+10.2.0.0/16 via 192.168.1.254
// metric 20 type 6" for adds, "-10.2.0.0/16 type 6" for deletes.
std::string Describe(const TReceivedZebraMessage& Message)
{
  // Each read moves the stream on, so the order of the reads below is the message layout itself. A
  // read that is moved or left out shifts all fields after it.
  TZebraStream Body = Message.Body();
  const bool Add = Message.Command == zcIPv4RouteAdd || Message.Command == zcIPv6RouteAdd;
  const bool IPv6 = Message.Command == zcIPv6RouteAdd || Message.Command == zcIPv6RouteDelete;
  if (!Add && Message.Command != zcIPv4RouteDelete && Message.Command != zcIPv6RouteDelete)
    return "command " + std::to_string(Message.Command);
  const uint8_t Type = Body.ReadByte();
  const uint8_t ZebraFlags = Body.ReadByte();
  const uint8_t MessageFlags = Body.ReadByte();
  const uint8_t PrefixLength = Body.ReadByte();
  // Addresses have 16 bytes, with an IPv4 address in the last four, hence the offset of 12. The
  // prefix travels with only the bytes its length needs: two for a /16, seven for a /56. The rest
  // stay zero from the initialisation.
  TIPv4orV6Address Prefix{}, Gateway{};
  if (IPv6)
    Body.ReadIPv6Bytes(Prefix.Bytes, PrefixByteCount(PrefixLength));
  else
    Body.ReadIPv4Bytes(Prefix.Bytes + 12, PrefixByteCount(PrefixLength));
  const uint8_t HopCount = Body.ReadByte();
  if (IPv6)
    Body.ReadIPv6Bytes(Gateway.Bytes, 16);
  else
    Body.ReadIPv4Bytes(Gateway.Bytes + 12, 4);
  // A next hop is spread over two counted parts, the gateway address and then the interface index;
  // both counts are checked at the end.
  const uint8_t IndexCount = Body.ReadByte();
  const uint32_t Index = Body.ReadLong();
  std::string Text = (Add ? "+" : "-") + AddressToStr(Prefix) + "/" + std::to_string(PrefixLength);
  if (Add)
  {
    const uint8_t Distance = Body.ReadByte();
    const uint32_t Metric = Body.ReadLong();
    // IPv4 adds carry one more value after the metric. The test of IPv6 comes first so that
    // nothing is read for an IPv6 message, which would otherwise count as an overrun.
    if (!IPv6 && Body.ReadLong() != 0)
      return "bad trailing value";
    if (MessageFlags != (IPv6 ? 0x0F : 0x1F))
      return "bad message flags";
    Text += " via " + AddressToStr(Gateway) + " index " + std::to_string(Index) + " distance " +
            std::to_string(Distance) + " metric " + std::to_string(Metric) + " type " + std::to_string(Type) +
            " flags " + std::to_string(ZebraFlags);
  }
  else
  {
    // The text of a delete names just prefix and type, so its other fixed fields are checked here.
    // Index 2 is the interface that the routes in these tests use.
    if (ZebraFlags != 16 || MessageFlags != 3 || Index != 2)
      return "bad delete fields";
    Text += " type " + std::to_string(Type);
  }
  // Leftover bytes are as wrong as missing ones. Errors are returned as text, so they turn up in
  // the failing comparison of the caller.
  if (HopCount != 1 || IndexCount != 1 || Body.Overrun() || Body.Remaining() != 0)
    return "bad layout";
  return Text;
}

// Keeps the order of arrival, so the comparisons also check the order of sending.
std::vector<std::string> Describe(const std::vector<TReceivedZebraMessage>& Messages)
{
  std::vector<std::string> Out;
  for (const TReceivedZebraMessage& Message : Messages)
    Out.push_back(Describe(Message));
  return Out;
}

// A delete is identified by type, prefix and length, and the other fields keep their defaults. For
// an IPv6 prefix the caller must also set IPv6.
TZebraDaemonRoute RouteDeleteOf(uint8_t Type, const char* Prefix, uint8_t PrefixLength)
{
  TZebraDaemonRoute Route;
  Route.RouteType = Type;
  Route.PrefixLength = PrefixLength;
  StrToAddress(Prefix, Route.Prefix);
  return Route;
}

TEST(CorvalinZebraServer, RedistributionCarriesRoutesBothWaysAndWithdrawsThem)
{
  TZebraTestWorld World;
  TCorvalinZebraServer* BGPServer = nullptr;
  auto OSPF = World.ConnectDaemon(zrOSPF);
  auto BGP = World.ConnectDaemon(zrBGP, &BGPServer);
  OSPF->RouteAdd(DaemonIPv4Route(zrOSPF, "10.2.0.0", 16, "192.168.1.254", 2, 20));
  BGP->RouteAdd(DaemonIPv4Route(zrBGP, "10.8.0.0", 16, "192.168.1.253", 2, 5));
  World.Poll();
  // Nobody asked yet.
  EXPECT_TRUE(OSPF->Receive().empty());
  // Both routes are in the table by now, but a connection sends a type only after its daemon has
  // asked for it.
  EXPECT_TRUE(BGP->Receive().empty());

  BGP->Redistribute(zcRedistributeAdd, zrOSPF);
  OSPF->Redistribute(zcRedistributeAdd, zrBGP);
  World.Poll();
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{
          "+10.2.0.0/16 via 192.168.1.254 index 2 distance 110 metric 20 type 6 flags 0"},
      Describe(BGP->Receive()));
  EXPECT_EQ(
      std::vector<std::string>{"+10.8.0.0/16 via 192.168.1.253 index 2 distance 110 metric 5 type 9 flags 0"},
      Describe(OSPF->Receive()));
  EXPECT_EQ(1, BGPServer->AnnouncedCount());

  // A new route, once; a deleted one is withdrawn.
  OSPF->RouteAdd(DaemonIPv4Route(zrOSPF, "10.3.0.0", 24, "192.168.1.254", 2, 30));
  // The first round may serve BGP's connection before the new route is read from OSPF; the second
  // makes sure that BGP has had a look at it.
  World.Poll();
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{
          "+10.3.0.0/24 via 192.168.1.254 index 2 distance 110 metric 30 type 6 flags 0"},
      Describe(BGP->Receive()));
  OSPF->RouteDelete(RouteDeleteOf(zrOSPF, "10.3.0.0", 24));
  World.Poll();
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-10.3.0.0/24 type 6"}, Describe(BGP->Receive()));
  // A daemon never gets its own routes back.
  EXPECT_TRUE(OSPF->Receive().empty());

  // Asking no more withdraws what was sent.
  BGP->Redistribute(zcRedistributeDelete, zrOSPF);
  World.Poll();
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-10.2.0.0/16 type 6"}, Describe(BGP->Receive()));
  EXPECT_EQ(0, BGPServer->AnnouncedCount());

  // When OSPF goes, its routes leave the table and OSPF's view of BGP's
  // routes goes with the connection.
  BGP->Redistribute(zcRedistributeAdd, zrOSPF);
  World.Poll();
  BGP->Receive();
  OSPF->Close();
  World.Poll();
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-10.2.0.0/16 type 6"}, Describe(BGP->Receive()));
  EXPECT_EQ(1, World.Control.DaemonTable().RouteCount());
}

// More changes between two looks than the table's journal holds: the
// connection compares the whole table and ends up the same.
TEST(CorvalinZebraServer, AConnectionThatFellBehindTheJournalComparesTheWholeTable)
{
  TZebraControlSettings Settings;
  // Small enough to overrun: the delete and the 26 adds below make 27 changes for 16 places, and
  // the delete is the oldest of them.
  Settings.Limits.JournalSize = 16;
  TZebraTestWorld World(Settings);
  TCorvalinZebraServer* BGPServer = nullptr;
  auto OSPF = World.ConnectDaemon(zrOSPF);
  auto BGP = World.ConnectDaemon(zrBGP, &BGPServer);
  BGP->Redistribute(zcRedistributeAdd, zrOSPF);
  OSPF->RouteAdd(DaemonIPv4Route(zrOSPF, "10.2.0.0", 16, "192.168.1.254", 2, 20));
  World.Poll();
  World.Poll();
  ASSERT_EQ(1u, BGP->Receive().size());

  TZebraRouting& Table = World.Control.DaemonTable();
  OSPF->RouteDelete(RouteDeleteOf(zrOSPF, "10.2.0.0", 16));
  // One round takes the route out of the table. The order expected at the end relies on BGP's
  // connection not having sent the withdrawal yet.
  World.Poll();
  const int32_t Count = int32_t(Settings.Limits.JournalSize) + 10;
  for (int32_t i = 0; i < Count; ++i)
  {
    // Goes straight into the table instead of through the OSPF peer, so no round runs in between
    // and all adds fall between two looks of BGP's connection.
    TZebraRoute* Route = World.Control.RoutePool().NewRoute();
    Route->Network = IPv4ToAddress(htonl(0x0B000000u + uint32_t(i)));
    Route->PrefixLength = 32;
    Route->VLANID = ZebraNoVLAN;
    Route->TargetID = World.Control.LANTargetID();
    Route->RouteType = zrOSPF;
    Route->Distributed = ZebraDistributed;
    Route->Family = 2;
    ASSERT_TRUE(Table.AddRoute(Route));
  }
  World.Poll();
  const std::vector<std::string> Got = Describe(BGP->Receive());
  // 26 new routes and one withdrawal: 27 messages, none lost or sent twice although the journal no
  // longer tells the changes.
  ASSERT_EQ(size_t(Count) + 1, Got.size());
  // The withdrawal comes after the comparison of what is there.
  EXPECT_EQ("-10.2.0.0/16 type 6", Got.back());
  EXPECT_EQ(Count, BGPServer->AnnouncedCount());
}

TEST(CorvalinZebraServer, ExchangeRoutesFollowTheirTargetsAndTheLANRoutesAlwaysGo)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  TCorvalinZebraServer* Server = nullptr;
  auto OSPF = World.ConnectDaemon(zrOSPF, &Server);
  const int32_t Tunnel = 7;
  // Puts a route into the exchange table as if it had come from another site. The ASSERT inside
  // leaves just this lambda when it fails, not the test.
  auto Exchange = [&](const char* Network, int32_t Target, bool Distributed, uint32_t Metric)
  {
    TZebraRoute* Route = World.Control.RoutePool().NewRoute();
    StrToAddress(Network, Route->Network);
    Route->PrefixLength = 24;
    Route->TargetID = Target;
    Route->RouteType = zrCorvalin;
    Route->Distributed = Distributed ? ZebraDistributed : 0;
    Route->Metric = Metric;
    Route->Family = 2;
    Route->ViaTunnel = Target == Tunnel ? ZebraViaTunnel : 0;
    StrToAddress("192.168.1.1", Route->Gateway);
    Route->InterfaceIndex = 2;
    ASSERT_TRUE(World.Control.ExchangeTable().AddRoute(Route));
  };
  Exchange("10.50.1.0", Tunnel, true, 5);
  Exchange("192.168.9.0", World.Control.LANTargetID(), true, 0);
  Exchange("10.50.2.0", Tunnel, false, 5); // alone, but not distributed
  World.Poll();
  EXPECT_TRUE(OSPF->Receive().empty()); // type 3 not asked for

  // Target 7 has not been reported up, so of the three routes only the one on the LAN target goes
  // out.
  OSPF->Redistribute(zcRedistributeAdd, zrCorvalin);
  World.Poll();
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{"+192.168.9.0/24 via 192.168.1.1 index 2 distance 0 metric 0 type 3 flags 0"},
      Describe(OSPF->Receive()));

  World.Control.SetTargetUp(Tunnel, true);
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{"+10.50.1.0/24 via 192.168.1.1 index 2 distance 0 metric 5 type 3 flags 0"},
      Describe(OSPF->Receive()));
  World.Control.SetTargetUp(Tunnel, false);
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-10.50.1.0/24 type 3"}, Describe(OSPF->Receive()));
  // Brought up again so that the daemon holds the route when it is deleted from the table below.
  World.Control.SetTargetUp(Tunnel, true);
  World.Poll();
  EXPECT_EQ(1u, OSPF->Receive().size());

  // A route that leaves the exchange table is withdrawn.
  TZebraRoute Gone{};
  // Describes the stored route well enough to be found: network, length, target, type, mark,
  // metric and gateway. Interface, family and tunnel flag stay zero here, and the delete is still
  // expected to succeed.
  StrToAddress("10.50.1.0", Gone.Network);
  Gone.PrefixLength = 24;
  Gone.TargetID = Tunnel;
  Gone.RouteType = zrCorvalin;
  Gone.Distributed = ZebraDistributed;
  Gone.Metric = 5;
  StrToAddress("192.168.1.1", Gone.Gateway);
  ASSERT_TRUE(World.Control.ExchangeTable().DeleteRoute(Gone));
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-10.50.1.0/24 type 3"}, Describe(OSPF->Receive()));

  // Asking no more for type 3 withdraws the rest.
  OSPF->Redistribute(zcRedistributeDelete, zrCorvalin);
  World.Poll();
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-192.168.9.0/24 type 3"}, Describe(OSPF->Receive()));
  EXPECT_EQ(0, Server->AnnouncedCount());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Distributing 192.168.9.0/24"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Informing OSPF to delete the Route: 10.50.1.0/24"));
}

TEST(CorvalinZebraServer, ARouteWithoutNextHopsIsNeverSentAndHoldsUpNothing)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  TCorvalinZebraServer* BGPServer = nullptr;
  auto OSPF = World.ConnectDaemon(zrOSPF);
  auto BGP = World.ConnectDaemon(zrBGP, &BGPServer);
  // The flags name the metric alone and the list of hops is emptied, so the message carries
  // neither gateway nor interface.
  TZebraDaemonRoute Bare = DaemonIPv4Route(zrOSPF, "10.1.0.0", 16, "0.0.0.0", 0, 1);
  Bare.MessageFlags = ZebraMessageMetric;
  Bare.NextHops.clear();
  OSPF->RouteAdd(Bare);
  OSPF->RouteAdd(DaemonIPv4Route(zrOSPF, "10.2.0.0", 16, "192.168.1.254", 2, 20));
  World.Poll();
  std::vector<TZebraRoute*> Routes;
  // Fills the list with copies taken from the pool; the loop below has to give them back.
  World.Control.DaemonTable().CopyRoutesOfType(zrOSPF, Routes, nullptr, World.Control.RoutePool());
  ASSERT_EQ(2u, Routes.size());
  // Without a next hop the family stays 0. A direct attempt to send such a route must be refused
  // without closing the connection.
  EXPECT_EQ(0, Routes[0]->Family);
  EXPECT_FALSE(BGPServer->SendRouteAdd(*Routes[0]));
  EXPECT_FALSE(BGPServer->IsDisconnected());
  for (TZebraRoute* Route : Routes)
    World.Control.RoutePool().FreeRoute(Route);

  BGP->Redistribute(zcRedistributeAdd, zrOSPF);
  World.Poll();
  World.Poll();
  // A further round gives a refused route the chance to be tried again or to hold back the one
  // behind it.
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{
          "+10.2.0.0/16 via 192.168.1.254 index 2 distance 110 metric 20 type 6 flags 0"},
      Describe(BGP->Receive()));
  EXPECT_FALSE(Log.Contains("Could not sent"));
}

TEST(CorvalinZebraServer, IPv6RoutesGoOutInTheIPv6Layout)
{
  TZebraTestWorld World;
  auto OSPF6 = World.ConnectDaemon(zrOSPF6);
  auto BGP = World.ConnectDaemon(zrBGP);
  BGP->Redistribute(zcRedistributeAdd, zrOSPF6);
  TZebraDaemonRoute Route;
  Route.IPv6 = true;
  Route.RouteType = zrOSPF6;
  Route.MessageFlags = ZebraMessageNextHop | ZebraMessageMetric | ZebraMessageDistance;
  Route.PrefixLength = 56;
  StrToAddress("fd00:1:2:300::", Route.Prefix);
  TZebraNextHop Gateway;
  Gateway.Type = znIPv6;
  StrToAddress("fe80::5", Gateway.Gateway);
  TZebraNextHop Interface;
  Interface.Type = znInterfaceIndex;
  Interface.InterfaceIndex = 2;
  // The daemon names gateway and interface as two hops, but the route goes out with one gateway
  // and one index. A link-local gateway such as fe80::5 means nothing without its interface, so
  // both must survive.
  Route.NextHops = {Gateway, Interface};
  Route.Distance = 110;
  Route.Metric = 9;
  OSPF6->RouteAdd(Route);
  World.Poll();
  World.Poll();
  EXPECT_EQ(
      std::vector<std::string>{"+fd00:1:2:300::/56 via fe80::5 index 2 distance 110 metric 9 type 7 flags 0"},
      Describe(BGP->Receive()));
  TZebraDaemonRoute Delete = RouteDeleteOf(zrOSPF6, "fd00:1:2:300::", 56);
  // The helper leaves this unset, and without it the delete would not describe the IPv6 route
  // added above.
  Delete.IPv6 = true;
  OSPF6->RouteDelete(Delete);
  World.Poll();
  World.Poll();
  EXPECT_EQ(std::vector<std::string>{"-fd00:1:2:300::/56 type 7"}, Describe(BGP->Receive()));
}

} // namespace
} // namespace corvalin
