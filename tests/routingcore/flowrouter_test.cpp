/*
 * Exercises the routing decision: which target a new flow gets, when it is refused, how it is
 * paired with its reverse flow and in which idle list it is filed. The fixture joins a real router
 * and LAN network list to a flow table, ARP system and hooks held in memory, with a tick counter
 * moved by hand. A test loads a packet, builds its key, calls RouteFlow and then reads the flow
 * record, the fakes' records or the captured log. Decided flows stay in the table, so a fresh
 * decision takes a new address or port, or enough ticks after a refusal.
 */
#include "routingcore/flowrouter.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/fakeflowtable.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace corvalin::test
{
namespace
{

constexpr int32_t LAN = TestLANTarget;
constexpr int32_t Services = TestServicesTarget;
constexpr int32_t TunnelA = 9;
constexpr int32_t TunnelB = 12;
constexpr int32_t Client = 20;

// The VLAN set is taken literally: an empty one refuses even VLAN 0. Untagged packets still enter
// such a group in the tests below, so their admission does not rest on AllowsVLAN.
class TFakeGroup : public TRoutingTargetGroup
{
public:
  TFakeGroup(int32_t ID, std::string Name, uint16_t DefaultVLAN, std::set<uint16_t> VLANs)
      : FID(ID), FName(std::move(Name)), FDefault(DefaultVLAN), FVLANs(std::move(VLANs))
  {
  }
  int32_t TargetID() const override { return FID; }
  uint16_t DefaultVLANID() const override { return FDefault; }
  bool AllowsVLAN(uint16_t VLAN) const override { return FVLANs.contains(VLAN); }
  const std::string& TunnelName() const override { return FName; }

private:
  int32_t FID;
  std::string FName;
  uint16_t FDefault;
  std::set<uint16_t> FVLANs;
};

class TFakeHooks : public TFlowRouterHooks
{
public:
  TRoutingTargetGroup* FindGroup(int32_t ID) override
  {
    auto it = Groups.find(ID);
    return it != Groups.end() ? it->second : nullptr;
  }
  TRoutingTargetGroup* FindClientGroup(uint32_t Address, uint16_t VLAN) override
  {
    ClientLookups.push_back(IPv4ToStr(Address) + "/" + std::to_string(VLAN));
    // Matches one address, and only without a VLAN, so a caller with VLAN 5 has to ask again with
    // 0.
    return Address == IPv4Of("100.64.0.2") && VLAN == 0 ? &ClientGroup : nullptr;
  }
  TRoutingTargetGroup* FindClientGroupByAddress(uint32_t Address) override
  {
    ClientLookups.push_back(IPv4ToStr(Address));
    return nullptr;
  }
  int32_t CurrentDefaultTarget() override { return DefaultTarget; }
  void* GetHostStats(const uint8_t* Address, uint32_t, THostRole, bool) override
  {
    // The address pointer only serves as a non-null handle; ReleaseHostFlow counts the call and
    // never looks behind it.
    return RefuseHosts ? nullptr : const_cast<uint8_t*>(Address);
  }
  void ReleaseHostFlow(void*) override { ++HostReleases; }
  void RemoveNATFlow(const TFlowKey&) override { ++NATRemovals; }

  std::map<int32_t, TRoutingTargetGroup*> Groups;
  TFakeGroup ClientGroup{Client, "client", 0, {}};
  std::vector<std::string> ClientLookups;
  int32_t DefaultTarget = -1;
  bool RefuseHosts = false;
  int32_t HostReleases = 0;
  int32_t NATRemovals = 0;
};

class FlowRouterTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    InitKnownIPProtocols();
    FNetworks.OnLANNetworkAdded(
        LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
    FNetworks.OnLANNetworkAdded(
        LANNet(lkIPv4Alias, "10.20.0.1", "10.20.0.0", "255.255.255.0", "10.20.0.255"));
    FHooks.Groups[TunnelA] = &FGroupA;
    FHooks.Groups[TunnelB] = &FGroupB;
  }

  // RouteFlow is handed no separate key, so the packet's own must be built here, once the loader
  // has set L3, L4 and Size. Segment goes into that key only; tests with a LAN VLAN pass the same
  // number to Route.
  TPacketBuffer* Packet(const std::vector<uint8_t>& Bytes, uint16_t Segment = 0)
  {
    TPacketBuffer* p = FLoader.Load(Bytes);
    BuildFlowKey(p->L3, p->L4, p->Hash, Segment, p->Size);
    return p;
  }
  static TRoutingRuleMatch DestinationRule(int32_t Target, const char* Network, const char* Mask)
  {
    TRoutingRuleMatch rule;
    rule.Target = Target;
    rule.AddressKind = rulekind::AddressDestination;
    rule.AddressFamily = 4;
    StrToAddress(Network, rule.Network);
    StrToAddress(Mask, rule.Mask);
    return rule;
  }
  bool Route(TPacketBuffer* P, int32_t Source, uint16_t VLAN, TRoutedFlow*& Flow)
  {
    return FRouter.RouteFlow(*P, Source, VLAN, Flow);
  }

  // Declaration order matters: members that hold references to others come after them, so they are
  // built later and destroyed earlier. The resolver and the router share FTick, where 21 ticks
  // make 2.1 seconds.
  TManualClock FClock;
  TFakeARPSystem FSystem;
  TARPResolver FARP{FSystem};
  std::atomic<uint32_t> FTick{1000};
  TRouteResolverThread FResolver{FARP, &FTick};
  TNoServicesNATRules FRules;
  TLANNetworks FNetworks{LAN, Services, FResolver, FRules};
  TFakeFlowTable FFlows;
  TFakeHooks FHooks;
  TFakeGroup FGroupA{TunnelA, "Berlin", 5, {5}};
  TFakeGroup FGroupB{TunnelB, "Paris", 0, {}};
  TFlowRouter FRouter{FFlows, FNetworks, FHooks, LAN, Services, &FTick, FClock};
  TPacketLoader FLoader;
};

TEST_F(FlowRouterTest, OwnAddressesGoToTheServicesUnlessTheServicesSentThem)
{
  TRoutedFlow* flow = nullptr;
  for (const char* own : {"192.168.1.1", "192.168.1.255", "255.255.255.255", "10.20.0.1"})
  {
    ASSERT_TRUE(Route(Packet(IPv4(17, "10.99.0.7", own, UDP(1000, 67))), TunnelA, 0, flow)) << own;
    EXPECT_EQ(Services, flow->Target) << own;
    EXPECT_EQ(3, flow->Direction) << own;
  }
  ASSERT_TRUE(Route(Packet(IPv4(17, "172.23.0.1", "192.168.1.1", UDP(53, 1000))), Services, 0, flow));
  EXPECT_EQ(LAN, flow->Target) << "the services' packet falls through to the LAN test";
  EXPECT_EQ(4, flow->Direction);
}

// A refused flow keeps its record with target -1, which remembers when it was decided. Decided at
// tick 1000, it is refused on that old decision at 1020, decided and refused again at 1021, and at
// 1042, with route-back now allowed, it is sent to the LAN.
TEST_F(FlowRouterTest, LANRouteBackRefusalLogsOnceAndWaitsBeforeDecidingAgain)
{
  TCaptureLog log;
  FNetworks.OnInterfaceState(LANInterfaceAttribute, LANFlagLogRouteBackDrops);
  const auto bytes = IPv4(6, "192.168.1.5", "10.20.0.9", TCP(40000, 22, 0x02));
  TRoutedFlow* flow = nullptr;
  EXPECT_FALSE(Route(Packet(bytes), LAN, 0, flow));
  ASSERT_NE(nullptr, flow);
  EXPECT_EQ(-1, flow->Target);
  EXPECT_EQ(0, FFlows.Lists[flow]);
  const std::string line =
      "Flow " + FormatFlowKey(flow->Key) +
      " is rejected and dropped because route-back is disabled in the LAN configuration and "
      "this flow would go back to the LAN it came from.";
  ASSERT_EQ(std::vector<std::string>{line}, log.Messages());
  EXPECT_EQ(lsNotice, log.Entries()[0].first);

  FTick += 20;
  EXPECT_FALSE(Route(Packet(bytes), LAN, 0, flow));
  EXPECT_EQ(1000u, flow->LastDecisionTick) << "within 2.1 s: no new decision";
  FTick += 1;
  EXPECT_FALSE(Route(Packet(bytes), LAN, 0, flow));
  EXPECT_EQ(1021u, flow->LastDecisionTick);
  EXPECT_EQ(1u, log.Messages().size()) << "decided again, refused silently";

  FNetworks.OnInterfaceState(LANInterfaceAttribute, LANFlagAllowRouteBack);
  FTick += 21;
  EXPECT_TRUE(Route(Packet(bytes), LAN, 0, flow));
  EXPECT_EQ(LAN, flow->Target);
}

TEST_F(FlowRouterTest, WANRouteBackRefusalNamesTheLoop)
{
  TCaptureLog log;
  // The default target is the tunnel the packet comes from, which makes the loop. TunnelA allows
  // VLAN 5, so admission is not what refuses the flow.
  FHooks.DefaultTarget = TunnelA;
  TRoutedFlow* flow = nullptr;
  EXPECT_FALSE(Route(Packet(IPv4(17, "10.99.0.7", "8.8.8.8", UDP(1000, 53))), TunnelA, 5, flow));
  ASSERT_NE(nullptr, flow);
  EXPECT_EQ(-1, flow->Target);
  EXPECT_EQ(
      std::vector<std::string>{"Flow " + FormatFlowKey(flow->Key) +
                               " is rejected and dropped because route-back is disabled in the WAN/VPN "
                               "configuration and this flow would go back to the tunnel it came from. Do you "
                               "have a routing loop?"},
      log.Messages());

  FRouter.SetWANRouteBack(true);
  // A new source address gives a new key; the refused flow would still be waiting at this tick.
  EXPECT_TRUE(Route(Packet(IPv4(17, "10.99.0.8", "8.8.8.8", UDP(1000, 53))), TunnelA, 5, flow));
  EXPECT_EQ(TunnelA, flow->Target);
}

TEST_F(FlowRouterTest, TunnelWithoutGroupIsRefusedSilentlyUntilItConnects)
{
  TCaptureLog log;
  FHooks.DefaultTarget = 33;
  const auto bytes = IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1000, 53));
  TRoutedFlow* flow = nullptr;
  EXPECT_FALSE(Route(Packet(bytes), LAN, 0, flow));
  EXPECT_EQ(0, FFlows.Lists[flow]);
  EXPECT_TRUE(log.Messages().empty());
  TFakeGroup connected{33, "Madrid", 0, {}};
  FHooks.Groups[33] = &connected;
  // Registering the group is not enough: the record refused at tick 1000 is not decided again
  // before 1021.
  FTick += 21;
  EXPECT_TRUE(Route(Packet(bytes), LAN, 0, flow));
  EXPECT_EQ(33, flow->Target);
  EXPECT_EQ(&connected, flow->TargetGroup);
}

TEST_F(FlowRouterTest, VLANAdmissionAndTheTunnelsDefaultVLAN)
{
  TCaptureLog log;
  FHooks.DefaultTarget = TunnelA;
  TRoutedFlow* flow = nullptr;
  EXPECT_FALSE(Route(Packet(IPv4(17, "192.168.7.5", "8.8.8.8", UDP(1000, 53)), 7), LAN, 7, flow));
  EXPECT_EQ(
      std::vector<std::string>{"[VPN] [Berlin] Flow " + FormatFlowKey(flow->Key) +
                               " can not be sent to its target tunnel, as it is coming from VLAN 7 which is "
                               "not allowed to use the tunnel"},
      log.Messages());

  ASSERT_TRUE(Route(Packet(IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1000, 53))), LAN, 0, flow));
  EXPECT_EQ(TunnelA, flow->Target);
  EXPECT_EQ(5, FFlows.Touched.back().Segment) << "the reverse key carries the tunnel's default VLAN";
  EXPECT_EQ(0, std::memcmp(FFlows.Touched.back().SourceAddress, flow->Key.DestinationAddress, 16));
  EXPECT_TRUE(Route(Packet(IPv4(17, "192.168.5.5", "8.8.8.8", UDP(1000, 53)), 5), LAN, 5, flow));
}

// Which VLAN may use which tunnel, the segment its answers come back in (the
// reverse key: the peer tags what it sends untagged with the tunnel's own
// segment) and the segment its packets name on the tunnel's wire. A request
// and its answer take the same road: a VLAN let into a segment-0 tunnel by
// the LAN's "every VLAN" switch crosses untagged and is answered untagged.
TEST_F(FlowRouterTest, VLANsAndTheTunnelsSegments)
{
  constexpr int32_t TunnelC = 14;
  TFakeGroup carrier{TunnelC, "Lyon", 0, {12}};
  FHooks.Groups[TunnelC] = &carrier;
  struct TCase
  {
    const char* Name;
    int32_t Tunnel;
    uint16_t VLAN;
    bool EveryVLANToSegmentZero;
    bool Admitted;
    // Reverse and OnWire are compared for admitted cases only; the zeros in refused cases are
    // never read.
    uint16_t Reverse;
    uint16_t OnWire;
  };
  // TunnelA has default segment 5, so VLAN 5 crosses it untagged: the wire shows 0 while answers
  // are looked up under 5. TunnelC allows 12 beside its default 0, so VLAN 12 keeps its number
  // both ways. VLAN 13 gets into TunnelC only through the switch and becomes 0 both ways.
  const TCase cases[] = {
      {"untagged into a segment-5 tunnel", TunnelA, 0, false, true, 5, 0},
      {"VLAN 5 into its own segment's tunnel", TunnelA, 5, false, true, 5, 0},
      {"VLAN 7 into a segment-5 tunnel", TunnelA, 7, false, false, 0, 0},
      {"VLAN 7 into a segment-5 tunnel, every VLAN may use segment 0", TunnelA, 7, true, false, 0, 0},
      {"untagged into a segment-0 tunnel", TunnelB, 0, false, true, 0, 0},
      {"VLAN 5 into a segment-0 tunnel", TunnelB, 5, false, false, 0, 0},
      {"VLAN 5 into a segment-0 tunnel, every VLAN may use segment 0", TunnelB, 5, true, true, 0, 0},
      {"VLAN 12 into a tunnel that carries it", TunnelC, 12, false, true, 12, 12},
      {"VLAN 12 into a tunnel that carries it, every VLAN may use segment 0", TunnelC, 12, true, true, 12,
       12},
      {"VLAN 13 into a tunnel that carries 12", TunnelC, 13, false, false, 0, 0},
      {"VLAN 13 into a tunnel that carries 12, every VLAN may use segment 0", TunnelC, 13, true, true, 0, 0},
  };
  int32_t host = 1;
  for (const auto& c : cases)
  {
    // Set anew for each case, because a switch left on by the case before would admit VLANs that
    // should be refused.
    FNetworks.OnInterfaceState(LANInterfaceAttribute,
                               c.EveryVLANToSegmentZero ? LANFlagAllVLANsMayTalkToSeg0Tunnels : 0);
    FHooks.DefaultTarget = c.Tunnel;
    const std::string source = "192.168." + std::to_string(c.VLAN) + "." + std::to_string(host++);
    TRoutedFlow* flow = nullptr;
    const size_t touched = FFlows.Touched.size();
    TPacketBuffer* p = Packet(IPv4(17, source.c_str(), "8.8.8.8", UDP(1000, 53)), c.VLAN);
    ASSERT_EQ(c.Admitted, Route(p, LAN, c.VLAN, flow)) << c.Name;
    ASSERT_NE(nullptr, flow) << c.Name;
    if (!c.Admitted)
    {
      EXPECT_EQ(-1, flow->Target) << c.Name;
      continue;
    }
    EXPECT_EQ(c.Tunnel, flow->Target) << c.Name;
    ASSERT_EQ(touched + 1, FFlows.Touched.size()) << c.Name;
    EXPECT_EQ(c.Reverse, FFlows.Touched.back().Segment) << c.Name;
    ASSERT_NE(nullptr, flow->TargetGroup) << c.Name;
    EXPECT_EQ(c.VLAN, flow->Key.Segment) << c.Name << ": the flow keeps the VLAN it came from";
    EXPECT_EQ(c.OnWire, flow->TargetGroup->SegmentOnWire(flow->Key.Segment)) << c.Name;
  }
}

// A lone SYN (0x02) files the flow for thirty seconds. The SYN-ACK (0x12) from the tunnel has the
// mirrored key, so the router finds the first record, links the two and moves both to the hour
// list.
TEST_F(FlowRouterTest, ReverseFlowsAreLinkedAndFiledByProtocol)
{
  FHooks.DefaultTarget = TunnelB;
  TRoutedFlow* out = nullptr;
  TRoutedFlow* back = nullptr;
  ASSERT_TRUE(Route(Packet(IPv4(6, "192.168.1.5", "8.8.8.8", TCP(40000, 443, 0x02))), LAN, 0, out));
  EXPECT_EQ(nullptr, out->ReverseFlow);
  EXPECT_EQ(ilThirtySeconds, FFlows.Lists[out]);
  EXPECT_EQ(1, out->Direction);

  ASSERT_TRUE(Route(Packet(IPv4(6, "8.8.8.8", "192.168.1.5", TCP(443, 40000, 0x12))), TunnelB, 0, back));
  EXPECT_EQ(LAN, back->Target);
  EXPECT_EQ(3, back->Direction);
  EXPECT_EQ(out, back->ReverseFlow);
  EXPECT_EQ(back, out->ReverseFlow);
  EXPECT_EQ(ilHour, FFlows.Lists[out]);
  EXPECT_EQ(ilHour, FFlows.Lists[back]);
  EXPECT_EQ(1, out->State);
  EXPECT_EQ(2, back->BulkState) << "from a tunnel without the bulk flag";

  TRoutedFlow* again = nullptr;
  // The same key finds the same record, and the RST (0x04) refiles its linked partner with it.
  ASSERT_TRUE(Route(Packet(IPv4(6, "192.168.1.5", "8.8.8.8", TCP(40000, 443, 0x04))), LAN, 0, again));
  EXPECT_EQ(out, again);
  EXPECT_EQ(ilTenSeconds, FFlows.Lists[out]) << "an RST closes both directions";
  EXPECT_EQ(ilTenSeconds, FFlows.Lists[back]);
  EXPECT_EQ(2, back->State);

  // Freeing one side must clear the partner's link, or back would point at a dead record. Both
  // host releases and the NAT removal come from this one flow.
  FRouter.OnFlowFreed(*out);
  EXPECT_EQ(nullptr, back->ReverseFlow);
  EXPECT_EQ(2, FHooks.HostReleases);
  EXPECT_EQ(1, FHooks.NATRemovals);
}

// Each case has a LAN host of its own, so its first packet opens a new flow. An answer can shorten
// the stay: port 53 goes from five seconds to two and ICMP from thirty to fifteen, while other UDP
// rises from thirty seconds to three minutes.
TEST_F(FlowRouterTest, ProtocolFilingTable)
{
  FHooks.DefaultTarget = TunnelB;
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Out;
    std::vector<uint8_t> Back;
    int32_t OneWay;
    int32_t Answered;
  };
  // An ICMP key holds type and code, so only messages of one type pair up.
  const TCase cases[] = {
      {"dns", IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1000, 53)),
       IPv4(17, "8.8.8.8", "192.168.1.5", UDP(53, 1000)), ilFiveSeconds, ilTwoSeconds},
      {"icmp", IPv4(1, "192.168.1.6", "8.8.8.8", ICMP(8, 0, 7)),
       IPv4(1, "8.8.8.8", "192.168.1.6", ICMP(8, 0, 7)), ilThirtySeconds, ilFifteenSeconds},
      {"udp", IPv4(17, "192.168.1.7", "8.8.8.8", UDP(1000, 123)),
       IPv4(17, "8.8.8.8", "192.168.1.7", UDP(123, 1000)), ilThirtySeconds, ilThreeMinutes},
  };
  for (const auto& c : cases)
  {
    TRoutedFlow* out = nullptr;
    TRoutedFlow* back = nullptr;
    ASSERT_TRUE(Route(Packet(c.Out), LAN, 0, out)) << c.Name;
    EXPECT_EQ(c.OneWay, FFlows.Lists[out]) << c.Name;
    ASSERT_TRUE(Route(Packet(c.Back), TunnelB, 0, back)) << c.Name;
    EXPECT_EQ(c.Answered, FFlows.Lists[out]) << c.Name;
    EXPECT_EQ(c.Answered, FFlows.Lists[back]) << c.Name;
  }
}

TEST_F(FlowRouterTest, RulesClientsAndTheDefaultTarget)
{
  FRouter.SetRoutingRules({DestinationRule(TunnelB, "8.8.4.0", "255.255.255.0")});
  FHooks.DefaultTarget = TunnelA;
  TRoutedFlow* flow = nullptr;
  ASSERT_TRUE(Route(Packet(IPv4(17, "192.168.1.5", "8.8.4.4", UDP(1, 2))), LAN, 0, flow));
  EXPECT_EQ(TunnelB, flow->Target);
  ASSERT_TRUE(Route(Packet(IPv4(17, "192.168.1.5", "100.64.0.2", UDP(1, 2)), 5), LAN, 5, flow));
  EXPECT_EQ(Client, flow->Target) << "the client's group found without a VLAN";
  EXPECT_EQ((std::vector<std::string>{"100.64.0.2/5", "100.64.0.2/0"}), FHooks.ClientLookups);

  FHooks.ClientLookups.clear();
  ASSERT_TRUE(Route(Packet(IPv6(17, "2001:db8::5", "2001:db8:99::1", UDP(1, 2)), 5), LAN, 5, flow));
  EXPECT_EQ(TunnelA, flow->Target);
  EXPECT_TRUE(FHooks.ClientLookups.empty()) << "never for IPv6";
}

TEST_F(FlowRouterTest, LearntNetworksBesideTheRules)
{
  FRouter.SetRoutingRules({DestinationRule(TunnelB, "8.8.4.0", "255.255.255.0")});
  FHooks.DefaultTarget = TunnelA;
  auto learnt = [](const char* Network, uint8_t Length, int32_t Target)
  {
    TLearntRoute route;
    StrToAddress(Network, route.Network);
    route.IPv6 = std::strchr(Network, ':') != nullptr;
    route.PrefixLength = Length;
    route.Target = Target;
    return route;
  };
  struct TCase
  {
    const char* Name;
    std::vector<TLearntRoute> Learnt;
    const char* Destination;
    int32_t Target;
  };
  const std::vector<TCase> cases = {
      {"a shorter learnt network loses to the rule", {learnt("8.8.0.0", 16, TunnelA)}, "8.8.4.4", TunnelB},
      {"outside the rule the learnt network counts", {learnt("8.8.0.0", 16, TunnelB)}, "8.8.5.5", TunnelB},
      {"the rule wins among equals", {learnt("8.8.4.0", 24, TunnelA)}, "8.8.4.4", TunnelB},
      {"a longer learnt network wins", {learnt("8.8.4.4", 32, TunnelA)}, "8.8.4.4", TunnelA},
      {"nothing learnt: the default", {}, "9.9.9.9", TunnelA},
      {"IPv6 before the default", {learnt("2001:db8:99::", 48, TunnelB)}, "2001:db8:99::1", TunnelB},
  };
  uint16_t port = 1000;
  for (const TCase& c : cases)
  {
    const TLearntRouteTable table(c.Learnt);
    // The table lives for one pass of the loop, so the router needs the new one before the next
    // packet, and null after the loop.
    FRouter.SetLearntRoutes(&table);
    const bool ipv6 = std::strchr(c.Destination, ':') != nullptr;
    TRoutedFlow* flow = nullptr;
    ++port;
    TPacketBuffer* packet = ipv6 ? Packet(IPv6(17, "2001:db8::5", c.Destination, UDP(port, 2)))
                                 : Packet(IPv4(17, "192.168.1.5", c.Destination, UDP(port, 2)));
    ASSERT_TRUE(Route(packet, LAN, 0, flow)) << c.Name;
    EXPECT_EQ(c.Target, flow->Target) << c.Name;
  }
  FRouter.SetLearntRoutes(nullptr);

  // A learnt network is no way back into the tunnel the flow came from.
  const TLearntRouteTable back({learnt("172.16.0.0", 12, TunnelB)});
  FRouter.SetLearntRoutes(&back);
  TRoutedFlow* flow = nullptr;
  EXPECT_FALSE(Route(Packet(IPv4(17, "10.50.0.1", "172.16.1.1", UDP(7, 2))), TunnelB, 0, flow));
  FRouter.SetLearntRoutes(nullptr);
}

TEST_F(FlowRouterTest, RefusedHostsLeaveNoFlowAndADroppedFlowLeavesNoDanglingReverse)
{
  FHooks.RefuseHosts = true;
  TRoutedFlow* flow = nullptr;
  // Null host statistics stop the flow before the caller gets a record, unlike a route-back
  // refusal, which leaves one with target -1 as back shows below.
  EXPECT_FALSE(Route(Packet(IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1, 2))), LAN, 0, flow));
  EXPECT_EQ(nullptr, flow);
  FHooks.RefuseHosts = false;

  FHooks.DefaultTarget = TunnelB;
  TRoutedFlow* out = nullptr;
  ASSERT_TRUE(Route(Packet(IPv4(17, "192.168.1.5", "8.8.8.8", UDP(1000, 2000))), LAN, 0, out));
  // The opposite direction arrives from the LAN as well and is refused as
  // route-back: the routed flow must not point at the refused record.
  TRoutedFlow* back = nullptr;
  EXPECT_FALSE(Route(Packet(IPv4(17, "8.8.8.8", "192.168.1.5", UDP(2000, 1000))), LAN, 0, back));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(-1, back->Target);
  EXPECT_EQ(nullptr, back->ReverseFlow);
  EXPECT_EQ(nullptr, out->ReverseFlow);
}

} // namespace
} // namespace corvalin::test
