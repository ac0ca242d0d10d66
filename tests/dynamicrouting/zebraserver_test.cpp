/*
 * Drives the routing server over socket connections and compares what it sends, stores and logs.
 * In each test a TZebraTestWorld holds the controller with its interface table, daemon route table
 * and route pool, while peers queue messages that the server handles in World.Poll. Checks on what
 * a peer sent therefore have to come after a Poll; they look at the replies, the table or the
 * captured log. The cases go from interface and router ID announcements through route messages to
 * broken input, registration, redistribution and a peer that stops reading.
 */
#include "dynamicrouting/zebrarouting.h"
#include "dynamicrouting/zebraserver.h"
#include "tests/dynamicrouting/zebratestpeer.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::DaemonIPv4Route;
using test::TReceivedZebraMessage;
using test::TZebraTestWorld;

// Reduces the messages to their command numbers, so one comparison checks which messages came, how
// many and in what order. In the expected lists 1 and 2 are interface add and delete, 3 and 4
// address add and delete, and 22 is the router ID update.
std::vector<uint16_t> Commands(const std::vector<TReceivedZebraMessage>& Messages)
{
  std::vector<uint16_t> Out;
  for (const TReceivedZebraMessage& Message : Messages)
    Out.push_back(Message.Command);
  return Out;
}

// Writes the 16-bit fields high byte first, so a Length of 5000 becomes 0x13, 0x88. Length isn't
// compared with what is really sent, which lets a case announce a size that doesn't match its
// bytes.
std::vector<uint8_t> Header(uint16_t Length, uint8_t Marker, uint8_t Version, uint16_t VRF, uint16_t Command)
{
  return {uint8_t(Length >> 8), uint8_t(Length),       Marker,          Version, uint8_t(VRF >> 8),
          uint8_t(VRF),         uint8_t(Command >> 8), uint8_t(Command)};
}

TIPv4orV6Address ServerTestAddress(const char* Text)
{
  TIPv4orV6Address Address{};
  StrToAddress(Text, Address);
  return Address;
}

TEST(ZebraServer, TheFirstAnnouncementFollowsTheInterfaceRequestFieldByField)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  // The VLAN address has to be in the table before the interface request is handled; then eth0.12
  // is part of that reply instead of arriving later as a separate event.
  World.Control.InterfaceTable().AddAddress(12, ServerTestAddress("10.0.12.1"),
                                            ServerTestAddress("10.0.12.255"), 24);
  auto Peer = World.Connect();
  Peer->Hello(zrOSPF);
  Peer->Request(zcInterfaceAdd);
  Peer->Request(zcRouterIDAdd);
  World.Poll();
  const std::vector<TReceivedZebraMessage> Messages = Peer->Receive();
  // eth0, tun0 with its two addresses, eth0's link-local address, the VLAN
  // interface with its address, the router id.
  ASSERT_EQ((std::vector<uint16_t>{1, 1, 3, 3, 3, 1, 3, 22}), Commands(Messages));

  // Interface add of a 4-character name.
  const std::vector<uint8_t> Eth0 = {
      0,   72,  255,  3,    0,    0,    0,    1,                                              // header
      'e', 't', 'h',  '0',  0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // name
      0,   0,   0,    2,                                                                      // index
      5,                                                                                      // status
      0,   0,   0,    0,    0,    1,    0x10, 0x43,                                           // flags
      0,   0,   0,    0,                                                                      // metric
      0,   0,   0x05, 0xDC, 0,    0,    0x05, 0xDC,                                           // MTU, IPv6 MTU
      0,   0,   0,    0,                                                                      // bandwidth
      0,   0,   0,    1,                                        // link-layer type
      0,   0,   0,    6,    0x02, 0x11, 0x22, 0x33, 0x44, 0x55, // hardware address
      0};                                                       // no link parameters
  // The length 72 is the sum of the parts: 8 header, 20 name, 4 index, 1 status, 8 flags, 4
  // metric, 8 for both MTUs, 4 bandwidth, 4 link type, 4 address length, 6 address and 1 final
  // byte.
  EXPECT_EQ(Eth0, Messages[0].Bytes);
  EXPECT_EQ(0, std::memcmp(Messages[1].Bytes.data() + 8, "tun0\0", 5));

  // tun0's IPv4 address with the peer behind it.
  const std::vector<uint8_t> Tun0Address = {0, 23, 255, 3,  0, 0, 0,  3,   0,  0, 0, 9,
                                            0, 2,  172, 23, 0, 1, 17, 172, 23, 0, 2};
  EXPECT_EQ(Tun0Address, Messages[2].Bytes);
  // tun0's IPv6 address (the transfer network's first) and its peer.
  TZebraStream V6 = Messages[3].Body();
  // Each read moves the stream on, so these lines have to keep the wire order.
  EXPECT_EQ(9u, V6.ReadLong());
  EXPECT_EQ(0, V6.ReadByte());
  EXPECT_EQ(10, V6.ReadByte());
  TIPv4orV6Address Address, Destination;
  V6.ReadIPv6Bytes(Address.Bytes, 16);
  EXPECT_EQ(112, V6.ReadByte());
  V6.ReadIPv6Bytes(Destination.Bytes, 16);
  EXPECT_EQ("fd00:23::1", AddressToStr(Address));
  EXPECT_EQ("fd00:23::2", AddressToStr(Destination));
  // eth0's link-local address, destination the last of its /64.
  TZebraStream LinkLocal = Messages[4].Body();
  EXPECT_EQ(2u, LinkLocal.ReadLong());
  LinkLocal.ReadWord();
  LinkLocal.ReadIPv6Bytes(Address.Bytes, 16);
  EXPECT_EQ(64, LinkLocal.ReadByte());
  LinkLocal.ReadIPv6Bytes(Destination.Bytes, 16);
  // Derived from the hardware address 02:11:22:33:44:55: ff:fe goes into the middle and the 0x02
  // bit of the first byte is flipped, which gives 0011:22ff:fe33:4455 behind fe80::.
  EXPECT_EQ("fe80::11:22ff:fe33:4455", AddressToStr(Address));
  EXPECT_EQ("fe80::ffff:ffff:ffff:ffff", AddressToStr(Destination));
  EXPECT_EQ(0, std::memcmp(Messages[5].Bytes.data() + 8, "eth0.12\0", 8));
  const std::vector<uint8_t> RouterID = {0, 14, 255, 3, 0, 0, 0, 22, 2, 192, 168, 1, 1, 32};
  EXPECT_EQ(RouterID, Messages[7].Bytes);
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Changed State to Initilization"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] OSPF registered"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Reporting router ID: 192.168.1.1"));

  // Nothing more while nothing changes; after a router id delete, the id again.
  World.Poll();
  EXPECT_TRUE(Peer->Receive().empty());
  Peer->Request(zcRouterIDDelete);
  World.Poll();
  // The second step would expose an answer that is repeated in every step; exactly one update is
  // expected from both.
  World.Poll();
  EXPECT_EQ(std::vector<uint16_t>{22}, Commands(Peer->Receive()));
  World.Control.SetRouterID(StrToIPv4Value("10.9.9.9"));
  World.Poll();
  EXPECT_EQ(std::vector<uint16_t>{22}, Commands(Peer->Receive()));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Router ID changed from 192.168.1.1 to 10.9.9.9"));
}

TEST(ZebraServer, InterfaceTableEventsReachAnnouncedConnectionsOnly)
{
  TZebraTestWorld World;
  auto Announced = World.ConnectDaemon(zrOSPF);
  auto Silent = World.Connect();
  Silent->Hello(zrBGP);
  World.Poll();
  Silent->Receive();
  TZebraInterfaceTable& Interfaces = World.Control.InterfaceTable();
  // Interface 12 isn't announced yet, so its first address brings interface add before address
  // add. Removing that only address gives the reverse: address delete, then interface delete.
  Interfaces.AddAddress(12, ServerTestAddress("fd00:12::1"), {}, 64);
  Interfaces.RemoveAddress(12, ServerTestAddress("fd00:12::1"), {}, 64);
  // There is no Poll between the table calls and this read, so the messages have to be sent from
  // within AddAddress and RemoveAddress.
  EXPECT_EQ((std::vector<uint16_t>{1, 3, 4, 2}), Commands(Announced->Receive()));
  EXPECT_TRUE(Silent->Receive().empty());
}

TEST(ZebraServer, ADaemonRouteGoesIntoTheDaemonTableAndItsDeleteFindsItWhateverTheVLAN)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  World.Control.InterfaceTable().AddAddress(12, ServerTestAddress("10.0.12.1"), {}, 24);
  auto Peer = World.ConnectDaemon(zrOSPF);
  Peer->RouteAdd(DaemonIPv4Route(zrOSPF, "10.2.0.0", 16, "10.0.12.254", 12, 20));
  Peer->RouteAdd(DaemonIPv4Route(zrOSPF, "10.3.0.0", 16, "192.168.1.254", 9, 30)); // tun0: no VLAN
  World.Poll();
  TZebraRouting& Table = World.Control.DaemonTable();
  ASSERT_EQ(2, Table.RouteCount());
  std::vector<TZebraRoute*> Routes;
  Table.CopyRoutesOfType(zrOSPF, Routes, nullptr, World.Control.RoutePool());
  ASSERT_EQ(2u, Routes.size());
  const TZebraRoute& OnVLAN = *Routes[0];
  EXPECT_EQ("10.2.0.0/16", ZebraNetworkText(OnVLAN));
  EXPECT_EQ("10.0.12.254", AddressToStr(OnVLAN.Gateway));
  // The route message names interface 12, and the VLAN follows from that interface, eth0.12. The
  // second route uses index 9, an interface without a VLAN, and so gets ZebraNoVLAN.
  EXPECT_EQ(12, OnVLAN.VLANID);
  EXPECT_EQ(12u, OnVLAN.InterfaceIndex);
  EXPECT_EQ(20u, OnVLAN.Metric);
  EXPECT_EQ(110, OnVLAN.Distance);
  EXPECT_EQ(2, OnVLAN.Family);
  EXPECT_EQ(1, OnVLAN.SAFI);
  EXPECT_EQ(ZebraDistributed, OnVLAN.Distributed);
  EXPECT_EQ(ZebraNoVLAN, Routes[1]->VLANID);
  for (TZebraRoute* Route : Routes)
    World.Control.RoutePool().FreeRoute(Route);
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [Zebra] Added new Network 10.2.0.0/16 via 10.0.12.254"));

  // The delete sets just type, prefix and prefix length. From these alone the server has to find
  // one route on VLAN 12 and one on no VLAN.
  TZebraDaemonRoute Delete;
  Delete.RouteType = zrOSPF;
  Delete.PrefixLength = 16;
  Delete.Prefix = ServerTestAddress("10.2.0.0");
  Peer->RouteDelete(Delete);
  Delete.Prefix = ServerTestAddress("10.3.0.0");
  Peer->RouteDelete(Delete);
  World.Poll();
  EXPECT_EQ(0, Table.RouteCount());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] Deleted Network 10.2.0.0/16 via 10.0.12.254"));
  EXPECT_FALSE(Log.Contains("Failed to delete"));
}

TEST(ZebraServer, IPv6RoutesTakeTheirGatewayAndInterfaceFromTheNextHops)
{
  TZebraTestWorld World;
  auto Peer = World.ConnectDaemon(zrOSPF6);
  TZebraDaemonRoute Route;
  Route.IPv6 = true;
  Route.RouteType = zrOSPF6;
  Route.MessageFlags = ZebraMessageNextHop | ZebraMessageMetric;
  Route.PrefixLength = 48;
  Route.Prefix = ServerTestAddress("fd00:aa:bb::");
  TZebraNextHop Gateway;
  Gateway.Type = znIPv6;
  Gateway.Gateway = ServerTestAddress("fe80::1");
  TZebraNextHop Interface;
  Interface.Type = znInterfaceIndex;
  Interface.InterfaceIndex = 2;
  // Both next hops end up in one table route: the first gives the gateway, the second the
  // interface index.
  Route.NextHops = {Gateway, Interface};
  Route.Metric = 7;
  Peer->RouteAdd(Route);
  World.Poll();
  TZebraRoute Found{};
  TZebraRoute Probe{};
  Probe.Network = ServerTestAddress("fd00:aa:bb::");
  Probe.PrefixLength = 48;
  Probe.VLANID = ZebraNoVLAN;
  Probe.TargetID = World.Control.LANTargetID();
  // Found starts zeroed and the probe sets neither gateway, interface nor metric, so the values
  // checked below come from the stored route.
  ASSERT_TRUE(World.Control.DaemonTable().FindRouteOfType(Probe, zrOSPF6, Found));
  EXPECT_EQ("fe80::1", AddressToStr(Found.Gateway));
  EXPECT_EQ(2u, Found.InterfaceIndex);
  EXPECT_EQ(10, Found.Family);
  EXPECT_EQ(7u, Found.Metric);
}

TEST(ZebraServer, DefaultRoutesAndUnreadableRouteMessagesNeverReachTheTable)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  auto Peer = World.ConnectDaemon(zrOSPF);
  Peer->RouteAdd(DaemonIPv4Route(zrOSPF, "0.0.0.0", 0, "192.168.1.254", 2, 1));
  TZebraDaemonRoute Delete;
  Delete.RouteType = zrOSPF;
  Peer->RouteDelete(Delete);

  // Unreadable: each case sends the route add cut or bent this way.
  TZebraStream Message;
  auto Bent = [&](auto Bend)
  {
    WriteDaemonRouteAdd(Message, DaemonIPv4Route(zrOSPF, "10.7.0.0", 16, "192.168.1.254", 2, 1));
    std::vector<uint8_t> Bytes(Message.Data(), Message.Data() + Message.Size());
    Bend(Bytes);
    // The length is patched after Bend to match the bytes really sent. With the old length, a
    // shortened message would swallow the start of the next one, and the test would check framing
    // instead of the route fields.
    Bytes[0] = uint8_t(Bytes.size() >> 8);
    Bytes[1] = uint8_t(Bytes.size());
    Peer->SendRaw(Bytes.data(), Bytes.size());
  };
  // The offsets used in these cases: prefix length at 13, the two prefix bytes of the /16 at 14
  // and 15, the number of next hops at 16, the type of the first at 17 and its data from 18.
  Bent([](std::vector<uint8_t>& Bytes) { Bytes.resize(Bytes.size() - 2); }); // metric cut
  Bent([](std::vector<uint8_t>& Bytes) { Bytes.resize(14); });               // prefix cut
  Bent([](std::vector<uint8_t>& Bytes) { Bytes[13] = 33; });                 // prefix too long
  Bent([](std::vector<uint8_t>& Bytes) { Bytes[16] = 40; });                 // 40 next hops
  Bent([](std::vector<uint8_t>& Bytes) { Bytes[17] = znIPv6; });             // v6 gateway, no room
  Bent([](std::vector<uint8_t>& Bytes) { Bytes.resize(8); });                // header only
  Bent(
      [](std::vector<uint8_t>& Bytes)
      {
        Bytes[17] = znInterfaceName;
        Bytes[18] = 200;
      }); // name beyond
  World.Poll();
  EXPECT_EQ(0, World.Control.DaemonTable().RouteCount());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Dropped default route via 192.168.1.254"));
  EXPECT_FALSE(Log.Contains("Failed to delete"));

  // The connection goes on.
  Peer->RouteAdd(DaemonIPv4Route(zrOSPF, "10.7.0.0", 16, "192.168.1.254", 2, 1));
  World.Poll();
  // The same route sent intact is stored, so the stream is still in step after the seven rejected
  // messages.
  EXPECT_EQ(1, World.Control.DaemonTable().RouteCount());
  EXPECT_EQ(1, World.Control.ClientCount());
}

TEST(ZebraServer, BadHeadersEndTheConnectionAndAnyVRFIsTaken)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Bytes;
    // True if the server has to close the connection after these bytes; it is the expected value
    // for the log line, the client count and the close seen by the peer.
    bool Ends;
  };
  const TCase Cases[] = {
      {"marker 254", Header(8, 254, 3, 0, zcHello), true},
      {"version 2", Header(8, 255, 2, 0, zcHello), true},
      {"FRR's version 6", {0, 12, 254, 6, 0, 0, 0, 0, 0, zcHello, 6, 0}, true},
      {"length beyond the receive buffer", Header(5000, 255, 3, 0, zcHello), true},
      {"VRF 7", Header(8, 255, 3, 7, zcInterfaceAdd), false},
      {"length below the header", Header(3, 255, 3, 0, zcInterfaceAdd), false},
  };
  for (const TCase& Case : Cases)
  {
    test::TCaptureLog Log;
    TZebraTestWorld World;
    auto Other = World.ConnectDaemon(zrBGP);
    auto Peer = World.Connect();
    Peer->SendRaw(Case.Bytes.data(), Case.Bytes.size());
    World.Poll();
    EXPECT_EQ(Case.Ends, Log.Contains("[Dynamic routing] Invalid packet received")) << Case.Name;
    EXPECT_EQ(Case.Ends ? 1 : 2, World.Control.ClientCount()) << Case.Name;
    EXPECT_EQ(Case.Ends, Peer->SeesClose()) << Case.Name;
    if (!Case.Ends)
    {
      EXPECT_TRUE(Log.Contains("Changed State to Initilization")) << Case.Name;
    }
    // The other connection is untouched.
    Other->Request(zcRouterIDDelete);
    World.Poll();
    EXPECT_EQ(std::vector<uint16_t>{22}, Commands(Other->Receive())) << Case.Name;
  }
}

TEST(ZebraServer, AMessageThatDoesNotArriveWholeEndsTheConnection)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  auto Peer = World.ConnectDaemon(zrOSPF);
  // Four of the 8 header bytes. The log line names the 8 bytes waited for, and a single Poll has
  // to cover both the wait and the disconnect.
  const std::vector<uint8_t> Half = {0, 9, 255, 3};
  Peer->SendRaw(Half.data(), Half.size());
  World.Poll();
  EXPECT_EQ(0, World.Control.ClientCount());
  EXPECT_TRUE(Log.Contains(
      "[Dynamic Routing] [OSPF] Message not complete within 1000 ms (8 bytes). Closing Socket."));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] OSPF unregistered"));

  // A daemon gone inside a message.
  auto Gone = World.ConnectDaemon(zrBGP);
  // A whole header that announces 9 bytes, with the ninth missing. Here the close ends the wait,
  // so the log names the closed connection instead of the timeout.
  const std::vector<uint8_t> Cut = {0, 9, 255, 3, 0, 0, 0, zcHello};
  Gone->SendRaw(Cut.data(), Cut.size());
  Gone->Close();
  World.Poll();
  EXPECT_EQ(0, World.Control.ClientCount());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [BGP] The other side closed the connection inside a message."));
}

TEST(ZebraServer, ABurstIsHandledFiveHundredMessagesAPollingStep)
{
  TZebraTestWorld World;
  auto Peer = World.ConnectDaemon(zrOSPF);
  TZebraStream Burst;
  TZebraStream Message;
  for (uint32_t i = 0; i < 1200; ++i)
  {
    const std::string Prefix = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
    WriteDaemonRouteAdd(Message, DaemonIPv4Route(zrOSPF, Prefix.c_str(), 24, "192.168.1.254", 2, 1));
    Burst.WriteBytes(Message.Data(), int32_t(Message.Size()));
  }
  Peer->SendRaw(Burst.Data(), Burst.Size());
  std::vector<int32_t> Counts;
  for (int Step = 0; Step < 3; ++Step)
  {
    World.Poll();
    Counts.push_back(World.Control.DaemonTable().RouteCount());
  }
  // Two full steps of 500 and the remaining 200; what one step leaves over has to be kept for the
  // next.
  EXPECT_EQ((std::vector<int32_t>{500, 1000, 1200}), Counts);
}

TEST(ZebraServer, HellosRegisterOneConnectionPerRouteType)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  auto First = World.ConnectDaemon(zrOSPF);
  // This route is the witness for the rest of the test: it has to survive the disconnects of
  // Second and Third and go away with First.
  First->RouteAdd(DaemonIPv4Route(zrOSPF, "10.2.0.0", 16, "192.168.1.254", 2, 20));
  World.Poll();

  auto Second = World.Connect();
  Second->Hello(zrOSPF);
  World.Poll();
  EXPECT_TRUE(Second->SeesClose());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] OSPF already registered!"));
  EXPECT_TRUE(Log.Contains("Duplicate Routetype OSPF disconnecting ..."));
  EXPECT_TRUE(Log.Contains("Duplicate Routetype OSPF disconnected"));
  EXPECT_EQ(1, World.Control.DaemonTable().RouteCount());
  EXPECT_TRUE(World.Control.IsRouteTypeRegistered(zrOSPF));

  // Out of range: disconnected, nobody's routes deleted.
  auto Third = World.Connect();
  Third->Hello(zrMax);
  World.Poll();
  EXPECT_TRUE(Third->SeesClose());
  EXPECT_EQ(1, World.Control.DaemonTable().RouteCount());
  EXPECT_FALSE(Log.Contains("was not registered"));

  // The same hello again changes nothing; another type ends the connection,
  // and the first type is free again afterwards.
  First->Hello(zrOSPF);
  World.Poll();
  EXPECT_EQ(1, World.Control.ClientCount());
  First->Hello(zrBGP);
  World.Poll();
  EXPECT_TRUE(First->SeesClose());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Hello with another route type: BGP. Closing Socket."));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] OSPF unregistered"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [OSPF] Shutdown"));
  EXPECT_EQ(0, World.Control.DaemonTable().RouteCount());
  EXPECT_FALSE(World.Control.IsRouteTypeRegistered(zrOSPF));
  EXPECT_FALSE(World.Control.IsRouteTypeRegistered(zrBGP));
}

TEST(ZebraServer, RoutesOfAnotherTypeOrBeforeTheHelloAreDropped)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  auto Early = World.Connect();
  // Without a hello the connection has no type of its own, and the log shows it as SYSTEM, the
  // name of type 0.
  Early->RouteAdd(DaemonIPv4Route(zrRIP, "10.5.0.0", 16, "192.168.1.254", 2, 1));
  auto Peer = World.ConnectDaemon(zrOSPF);
  Peer->RouteAdd(DaemonIPv4Route(zrBGP, "10.6.0.0", 16, "192.168.1.254", 2, 1));
  World.Poll();
  EXPECT_EQ(0, World.Control.DaemonTable().RouteCount());
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [SYSTEM] Dropped route message of type RIP: no hello yet"));
  EXPECT_TRUE(Log.Contains(
      "[Dynamic Routing] [OSPF] Dropped route message of type BGP: not the type of this connection"));
}

TEST(ZebraServer, RedistributionSetTakesDaemonTypesOnceEach)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  TCorvalinZebraServer* Server = nullptr;
  // Server is set to the server's end of this connection, so its state can be asked directly; the
  // test doesn't own it.
  auto Peer = World.ConnectDaemon(zrBGP, &Server);
  EXPECT_TRUE(Server->IsRedistributed(zrBGP)); // its own, from the hello
  Peer->Redistribute(zcRedistributeAdd, zrOSPF);
  Peer->Redistribute(zcRedistributeAdd, zrOSPF);
  Peer->Redistribute(zcRedistributeAdd, zrMax);
  Peer->Redistribute(zcRedistributeAdd, 20);
  World.Poll();
  EXPECT_TRUE(Server->IsRedistributed(zrOSPF));
  EXPECT_FALSE(Server->IsRedistributed(zrMax));
  EXPECT_FALSE(Server->IsRedistributed(20));
  int32_t Lines = 0;
  // Compares whole lines and counts them, since a Contains check couldn't tell one entry from two.
  for (const std::string& Line : Log.Messages())
    Lines += Line == "[Dynamic Routing] [BGP] Added protocol to redistribute: OSPF";
  EXPECT_EQ(1, Lines);
  Peer->Redistribute(zcRedistributeDelete, zrOSPF);
  World.Poll();
  EXPECT_FALSE(Server->IsRedistributed(zrOSPF));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [BGP] Deleted protocol to redistribute: OSPF"));
}

TEST(ZebraServer, ADaemonThatTakesNothingIsDisconnectedInsteadOfStallingTheOthers)
{
  test::TCaptureLog Log;
  TZebraTestWorld World;
  TCorvalinZebraServer* Server = nullptr;
  auto Peer = World.ConnectDaemon(zrOSPF, &Server);
  // The peer never reads, so a small receive buffer fills soon and the sends start to back up.
  int Small = 4096;
  ::setsockopt(Peer->Descriptor(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  int32_t Sent = 0;
  // Ends when a send is refused. The limit makes a server that accepts data without end fail the
  // check below instead of hanging the test.
  while (Server->SendRouterIDUpdate(StrToIPv4Value("10.0.0.1")) && Sent < 1000000)
    ++Sent;
  EXPECT_LT(Sent, 1000000);
  EXPECT_TRUE(Server->IsDisconnected());
  EXPECT_TRUE(Log.Contains(
      "[Dynamic Routing] [OSPF]Seems like the other side closed the connection. Closing Socket."));
  World.Poll();
  EXPECT_EQ(0, World.Control.ClientCount());
}

} // namespace
} // namespace corvalin
