// The access lists in front of the router's own services: which packets ask
// them (the first packets of a connection towards the router, IPv4 and IPv6,
// from the LAN and from a tunnel), with what (protocol, port in host order,
// source, segment, from the LAN or not), what a refusal does, and the
// processor the HTTP server installs.
#include "routingcore/aclprocessor.h"
#include "routingcore/lanpath.h"

#include "appliance/localserviceacls.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/fakeflowtable.h"
#include "tests/routingcore/lanpathrig.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{
namespace
{

// Only the ID EngineTunnel has a group here, and the default target is that same ID; looking up
// another ID gives null.
class TServicesRouterHooks : public TFlowRouterHooks
{
public:
  TRoutingTargetGroup* FindGroup(int32_t ID) override { return ID == EngineTunnel ? &Group : nullptr; }
  int32_t CurrentDefaultTarget() override { return EngineTunnel; }
  TEngineGroup Group;
};

TIPv4orV6Address ServicesAddress6(const char* Text)
{
  TIPv4orV6Address a;
  StrToAddress(Text, a);
  return a;
}

struct TAsked
{
  uint8_t Protocol;
  uint16_t Port;
  std::string Source;
  uint16_t VLAN;
  bool FromLAN;
};

std::string Text(const uint8_t* Address)
{
  char text[INET6_ADDRSTRLEN];
  static const uint8_t v4Prefix[12] = {};
  if (std::memcmp(Address, v4Prefix, 12) == 0)
    inet_ntop(AF_INET, Address + 12, text, sizeof(text));
  else
    inet_ntop(AF_INET6, Address, text, sizeof(text));
  return text;
}

// The access lists as the HTTP server will install them: refuses the ports
// it is given, records every question.
class TRecordingACLs : public TACLProcessor
{
public:
  bool IsAccessAllowed(uint8_t Protocol, uint16_t Port, const uint8_t* Source, uint16_t VLAN,
                       bool FromLAN) override
  {
    // Recorded before the verdict, so refused questions count too. The verdict then looks at the
    // port alone: refusing 5000 refuses it over IPv4 and IPv6 and for every source.
    Asked.push_back({Protocol, Port, Text(Source), VLAN, FromLAN});
    return std::find(Refused.begin(), Refused.end(), Port) == Refused.end();
  }
  std::vector<uint16_t> Refused;
  std::vector<TAsked> Asked;
};

class TServicesHooks : public TLANIngressHooks
{
public:
  bool EnqueueToGroup(TRoutingTargetGroup&, TRoutedFlow&, TOwnedPacket&) override { return false; }
  void WriteToServices(TPacketBuffer& Packet) override
  {
    Services.emplace_back(Packet.L3, Packet.L3 + Packet.Size);
  }
  bool AccessAllowed(const TFlowKey& Key, bool FromLAN) override
  {
    // The key holds the port in network order and the lists expect host order. Without ntohs a
    // little-endian machine would ask about 17152 instead of 67.
    return ACLs.IsAccessAllowed(Key.Protocol, ntohs(Key.DestinationPort), Key.SourceAddress, Key.Segment,
                                FromLAN);
  }
  TRecordingACLs ACLs;
  std::vector<std::vector<uint8_t>> Services;
};

class ServicesAccessTest : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }

  TPacketBuffer* Packet(std::vector<uint8_t> Bytes, uint16_t Segment)
  {
    if ((Bytes[0] >> 4) == 4)
      SealIPv4(Bytes);
    TPacketBuffer* p = FLoader.Load(Bytes);
    BuildFlowKey(p->L3, p->L4, p->Hash, Segment, p->Size);
    FLoader.Release(p);
    return p;
  }
  void FromLAN(std::vector<uint8_t> Bytes, uint16_t Segment = 0)
  {
    FIngress.ProcessLANPacket(TOwnedPacket::Adopt(Packet(std::move(Bytes), Segment)));
  }
  void FromTunnel(std::vector<uint8_t> Bytes)
  {
    // A tunnel packet takes two steps: the router settles its flow, then the ingress forwards it
    // with that flow. If routing fails, the packet ends here and no access list is asked. The
    // segment is always 0 on this way in.
    TOwnedPacket p = TOwnedPacket::Adopt(Packet(std::move(Bytes), 0));
    TRoutedFlow* flow = nullptr;
    if (!FRouter.RouteFlow(*p, EngineTunnel, 0, flow))
      return;
    FIngress.ForwardTunnelPacket(std::move(p), flow);
  }

  // The order of the members matters: router, delivery and ingress are built from references to
  // members above them, so those must be constructed first and destroyed last.
  TManualClock FClock;
  TTestLAN FLAN;
  TFakeFlowTable FFlows;
  TServicesRouterHooks FRouterHooks;
  TFlowRouter FRouter{FFlows,     FLAN.Networks, FRouterHooks, TestLANTarget, TestServicesTarget,
                      &FLAN.Tick, FClock};
  TRecordingTransmit FTransmit;
  TLANDelivery FDelivery{FLAN.Networks, FTransmit, nullptr, FClock};
  TPacketLoader FLoader;
  TServicesHooks FHooks;
  TLANIngress FIngress{FLoader.Pools(), FLAN.Networks,      FRouter, FDelivery, FHooks,
                       TestLANTarget,   TestServicesTarget, FClock};
};

TEST_F(ServicesAccessTest, EveryNewConnectionTowardsTheRouterAsksTheAccessLists)
{
  // Set once for the whole table, so three of the six cases are refused: 5000 over IPv4, 5000 over
  // IPv6, and 22 from the tunnel.
  FHooks.ACLs.Refused = {5000, 22};
  FLAN.Networks.AddLANOwnIPv6(ServicesAddress6("fd00::1"));
  TCaptureLog log;
  struct TCase
  {
    const char* Name;
    bool FromTunnel;
    std::vector<uint8_t> Bytes;
    uint16_t Segment;
    TAsked Expected;
    bool Written;
    int32_t Reason;
  };
  // The flow table is shared by all cases, and only new connections ask. Each case therefore has
  // its own combination of source, ports and protocol; a repeated one could find the earlier flow.
  const TCase cases[] = {
      {"LAN DHCP allowed",
       false,
       IPv4(17, "192.168.1.5", "192.168.1.1", UDP(68, 67)),
       0,
       {17, 67, "192.168.1.5", 0, true},
       true,
       irForServices},
      {"LAN set-up refused",
       false,
       IPv4(17, "192.168.1.5", "192.168.1.1", UDP(4000, 5000)),
       0,
       {17, 5000, "192.168.1.5", 0, true},
       false,
       irAccessRefused},
      {"LAN in a VLAN",
       false,
       IPv4(17, "10.12.0.9", "192.168.1.1", UDP(68, 67)),
       12,
       {17, 67, "10.12.0.9", 12, true},
       true,
       irForServices},
      {"IPv6 from the LAN refused too",
       false,
       IPv6(17, "fd00::5", "fd00::1", UDP(4001, 5000)),
       0,
       {17, 5000, "fd00::5", 0, true},
       false,
       irAccessRefused},
      {"tunnel refused",
       true,
       IPv4(6, "10.20.0.7", "192.168.1.1", TCP(51003, 22, 0x02)),
       0,
       {6, 22, "10.20.0.7", 0, false},
       false,
       irAccessRefused},
      {"tunnel allowed",
       true,
       IPv4(6, "10.20.0.7", "192.168.1.1", TCP(51004, 443, 0x02)),
       0,
       {6, 443, "10.20.0.7", 0, false},
       true,
       irTunnelForServices},
  };
  int64_t refused = 0;
  for (const auto& c : cases)
  {
    FHooks.ACLs.Asked.clear();
    FHooks.Services.clear();
    // Several cases end with the same reason, so the counter is compared with its value just
    // before the packet. Packets that are written count under a reason too, not only refused ones.
    const int64_t released = FIngress.Released(c.Reason);
    if (c.FromTunnel)
      FromTunnel(c.Bytes);
    else
      FromLAN(c.Bytes, c.Segment);
    ASSERT_EQ(1u, FHooks.ACLs.Asked.size()) << c.Name;
    const TAsked& asked = FHooks.ACLs.Asked[0];
    EXPECT_EQ(c.Expected.Protocol, asked.Protocol) << c.Name;
    EXPECT_EQ(c.Expected.Port, asked.Port) << c.Name << ": in host order";
    EXPECT_EQ(c.Expected.Source, asked.Source) << c.Name;
    EXPECT_EQ(c.Expected.VLAN, asked.VLAN) << c.Name;
    EXPECT_EQ(c.Expected.FromLAN, asked.FromLAN) << c.Name;
    EXPECT_EQ(c.Written ? 1u : 0u, FHooks.Services.size()) << c.Name;
    EXPECT_EQ(released + 1, FIngress.Released(c.Reason)) << c.Name << ": a refusal is counted as a drop";
    refused += c.Written ? 0 : 1;
    EXPECT_EQ(refused, FIngress.AccessRefused()) << c.Name;
  }
  int32_t lines = 0;
  for (const auto& m : log.Messages())
    lines += m.find("Access to the router's services refused by the access lists: ") == 0 ? 1 : 0;
  EXPECT_EQ(3, lines);
}

TEST_F(ServicesAccessTest, AnAnsweredConnectionNoLongerAsks)
{
  FromLAN(IPv4(17, "192.168.1.5", "192.168.1.1", UDP(68, 67)));
  ASSERT_EQ(1u, FHooks.ACLs.Asked.size());
  ASSERT_EQ(1u, FFlows.Records.size());
  // Once the services answered, both directions are seen.
  FFlows.Records[0]->State = 1;
  // Refusing 67 now would show a second question twice over: Asked would hold two entries and
  // Services would stay at one packet.
  FHooks.ACLs.Refused = {67};
  FromLAN(IPv4(17, "192.168.1.5", "192.168.1.1", UDP(68, 67)));
  EXPECT_EQ(1u, FHooks.ACLs.Asked.size()) << "not asked again";
  EXPECT_EQ(2u, FHooks.Services.size()) << "and not refused by the changed lists";
}

// DHCP from the LAN reaches the services through their NAT; the function
// sends one request from the source port given.
std::function<void(uint16_t)> ForwardDHCPToServices(TLANPathRig& rig)
{
  TPortForwardingRule dhcp{};
  dhcp.DestinationAddress = IPv4Of("255.255.255.255");
  dhcp.DestinationPort = htons(67);
  dhcp.Protocol = 17;
  dhcp.NewAddress = IPv4Of("100.64.0.1");
  dhcp.NewPort = htons(67);
  dhcp.ProtocolCopy = 17;
  rig.NAT.TunPortForwarder().AddRule(dhcp);
  // The rig is captured by reference, so the function must not outlive it. Callers pass a new
  // source port each time (68, 69, 70), because only a new flow makes the path ask again.
  return [&rig](uint16_t SourcePort)
  { rig.FromLAN(IPv4(17, "0.0.0.0", "255.255.255.255", UDP(SourcePort, 67))); };
}

// The processor the LAN path asks is whatever the HTTP server published;
// without one every source is allowed.
TEST(ACLProcessor, TheLANPathAsksThePublishedProcessor)
{
  InitKnownIPProtocols();
  TLANPathRig rig;
  auto send = ForwardDHCPToServices(rig);

  // With nothing published the local services' lists decide, so this result also needs them to
  // hold no entry for port 67.
  send(68);
  EXPECT_EQ(1, rig.Tun.Writes) << "nothing published: allowed";
  {
    TRecordingACLs acls;
    acls.Refused = {67};
    // Publishes the processor for this block only. The guard is declared after acls and so is
    // destroyed first, which withdraws the pointer before the object behind it goes away.
    TPublishGuard<TACLProcessor> guard(ProcessACLProcessor(), &acls);
    send(69);
    ASSERT_EQ(1u, acls.Asked.size());
    EXPECT_EQ(67, acls.Asked[0].Port);
    EXPECT_EQ("0.0.0.0", acls.Asked[0].Source);
    EXPECT_TRUE(acls.Asked[0].FromLAN);
    EXPECT_EQ(1, rig.Tun.Writes) << "refused";
    EXPECT_EQ(1, rig.Path.Ingress().AccessRefused());
  }
  send(70);
  EXPECT_EQ(2, rig.Tun.Writes) << "the guard took its processor back";
}

// Unpublished, the integrated services' applied lists decide; a port no
// service registered stays open.
TEST(ACLProcessor, WithoutAPublishedProcessorTheServicesListsDecide)
{
  InitKnownIPProtocols();
  TLANPathRig rig;
  auto send = ForwardDHCPToServices(rig);

  TLocalServiceRules::TRule VPNOnly;
  VPNOnly.Network.SetCIDRString("0.0.0.0/0");
  VPNOnly.FromLAN = false;
  LocalServiceRules().ReplaceService("DHCP", 17, 67, false, {VPNOnly}, {});
  send(68);
  EXPECT_EQ(0, rig.Tun.Writes) << "a LAN source, the list admits the VPN only";
  EXPECT_EQ(1, rig.Path.Ingress().Released(irAccessRefused));
  EXPECT_EQ(1, rig.Path.Ingress().AccessRefused());

  // The variable keeps its name but now admits the LAN. Using the same service name, protocol and
  // port puts the new list in the place of the earlier one.
  VPNOnly.FromLAN = true;
  LocalServiceRules().ReplaceService("DHCP", 17, 67, false, {VPNOnly}, {});
  send(69);
  EXPECT_EQ(1, rig.Tun.Writes) << "the next apply admits the LAN";

  LocalServiceRules().Clear();
  // With SSH registered the lists are not empty, so the next packet shows that a port missing from
  // them is open, not merely that empty lists allow everything.
  LocalServiceRules().ReplaceService("SSH", 6, 22, false, {}, {});
  send(70);
  EXPECT_EQ(2, rig.Tun.Writes) << "port 67 is registered by no service";
  // The rules outlive this test, so they are emptied for the tests that follow in the same
  // process.
  LocalServiceRules().Clear();
}

} // namespace
} // namespace corvalin::test
