/*
 * Checks how LAN records, the services address and interface flags become own addresses, NAT
 * rules, per-VLAN route caches and the answer to whether a destination is on the LAN. The tests
 * add, replace and remove records directly on TLANNetworks and compare its answers with the rule
 * texts collected by a recording NAT. The services address is set before the first record, so its
 * own forwarding rule is present from the start and belongs in the expected sets.
 */
#include "routingcore/lannetworks.h"

#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/lantestnetworks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvalin::test
{
namespace
{

constexpr int32_t OtherTunnel = 9;

TIPv4orV6Address A(const char* Text)
{
  TIPv4orV6Address a{};
  EXPECT_TRUE(StrToAddress(Text, a)) << Text;
  return a;
}

// Fills only the fields the LAN decision is tested with: destination, family and segment. The
// rest, ports and protocol included, stays zero.
TFlowKey KeyTo(const char* Destination, uint16_t Segment)
{
  TFlowKey k{};
  const TIPv4orV6Address d = A(Destination);
  std::memcpy(k.DestinationAddress, d.Bytes, 16);
  k.Family = IsIPv4Address(d) ? 4 : 6;
  k.Segment = Segment;
  return k;
}

std::string RuleText(const TServicesForwardingRule& R)
{
  return IPv4ToStr(R.Address) + ":" + std::to_string(ntohs(R.Port)) + "/" + std::to_string(R.Protocol) +
         "->" + std::to_string(ntohs(R.NewPort)) + "@" + std::to_string(R.SegmentationID);
}

// Keeps the rules in force as text. A removal takes effect only if it names the same values as the
// addition, so a wrong port or segment leaves a text behind and fails the comparison. Being sets,
// they don't show a rule added twice.
class TRecordingNAT : public TServicesNATRules
{
public:
  void AddSourceRule(uint32_t TestServicesTarget, uint32_t NewSource) override
  {
    Source.insert(IPv4ToStr(TestServicesTarget) + ">" + IPv4ToStr(NewSource));
  }
  void RemoveSourceRule(uint32_t TestServicesTarget, uint32_t NewSource) override
  {
    Source.erase(IPv4ToStr(TestServicesTarget) + ">" + IPv4ToStr(NewSource));
  }
  void AddForwardingRule(const TServicesForwardingRule& R, uint32_t To) override
  {
    Forward.insert(RuleText(R) + " " + IPv4ToStr(To));
  }
  void RemoveForwardingRule(const TServicesForwardingRule& R, uint32_t To) override
  {
    Forward.erase(RuleText(R) + " " + IPv4ToStr(To));
  }
  std::set<std::string> Source;
  std::set<std::string> Forward;
};

// The forwarding rule that keeps what is sent to tun0's address as it is.
constexpr const char* ServicesItself = "172.23.0.1:0/0->0@0 172.23.0.1";

class LANNetworksTest : public ::testing::Test
{
protected:
  void SetUp() override { FNetworks.SetServicesAddress(IPv4Of("172.23.0.1")); }

  TFakeARPSystem FSystem;
  TARPResolver FARP{FSystem};
  std::atomic<uint32_t> FTick{100};
  TRouteResolverThread FResolver{FARP, &FTick};
  TRecordingNAT FNAT;
  // Refers to the resolver and the NAT above, so it is declared after them and destroyed before
  // them.
  TLANNetworks FNetworks{TestLANTarget, TestServicesTarget, FResolver, FNAT};
};

TEST_F(LANNetworksTest, MainAddressMakesOwnAddressesRulesAndTheUntaggedCache)
{
  const auto main = LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255");
  FNetworks.OnLANNetworkAdded(main);
  for (const char* own : {"192.168.1.0", "192.168.1.255", "0.0.0.0", "255.255.255.255"})
    EXPECT_TRUE(FNetworks.IsLANOwnIPv4(IPv4Of(own))) << own;
  EXPECT_FALSE(FNetworks.IsLANOwnIPv4(IPv4Of("192.168.1.1")));
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv4(IPv4Of("192.168.1.1")));
  EXPECT_TRUE(FNetworks.LANHasIPv4());
  // Taking the wish also clears it, so the second call answers false until something asks for a
  // reopen again.
  EXPECT_TRUE(FNetworks.TakeReopenWanted());
  EXPECT_FALSE(FNetworks.TakeReopenWanted());
  ASSERT_NE(nullptr, FNetworks.RouteCache(0));
  EXPECT_EQ("eth0", FNetworks.RouteCache(0)->InterfaceName());
  EXPECT_EQ(std::set<std::string>{"172.23.0.1>192.168.1.1"}, FNAT.Source);
  // The main address is forwarded with protocol and port 0, its directed broadcast only for UDP
  // (17). The limited broadcast gets two rules of its own, bound to single ports.
  EXPECT_EQ((std::set<std::string>{ServicesItself, "255.255.255.255:67/17->67@0 172.23.0.1",
                                   "255.255.255.255:5000/17->5000@0 172.23.0.1",
                                   "192.168.1.1:0/0->0@0 172.23.0.1", "192.168.1.255:0/17->0@0 172.23.0.1"}),
            FNAT.Forward);

  // Removal has to undo the NAT rules and own addresses the record brought, but not what exists
  // without it: the limited broadcast, the untagged cache and the services' own rule.
  FNetworks.OnLANNetworkRemoved(main);
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv4(IPv4Of("192.168.1.1")));
  EXPECT_FALSE(FNetworks.IsLANOwnIPv4(IPv4Of("192.168.1.0")));
  EXPECT_TRUE(FNetworks.IsLANOwnIPv4(IPv4Of("255.255.255.255"))) << "the limited broadcast stays";
  EXPECT_NE(nullptr, FNetworks.RouteCache(0)) << "the untagged cache stays";
  EXPECT_TRUE(FNAT.Source.empty());
  EXPECT_EQ(std::set<std::string>{ServicesItself}, FNAT.Forward);
}

TEST_F(LANNetworksTest, TheServicesAddressIsOwnAndCarriesTheRulesAlong)
{
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv4(IPv4Of("172.23.0.1")));
  EXPECT_FALSE(FNetworks.IsLANOwnIPv4(IPv4Of("172.23.0.1")));
  FNetworks.OnLANNetworkAdded(
      LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
  // A segment address adds one forwarding rule that carries its segment, here @42, and no source
  // rule. It is included to show that such rules follow the new services address too.
  FNetworks.OnLANNetworkAdded(
      LANNet(lkSegmentAddress, "10.30.0.1", "0.0.0.0", "255.255.255.0", "0.0.0.0", 42));

  // tun0 made anew with another address: nothing leads to the old one.
  FNetworks.SetServicesAddress(IPv4Of("172.23.4.1"));
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv4(IPv4Of("172.23.0.1")));
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv4(IPv4Of("172.23.4.1")));
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv4(IPv4Of("192.168.1.1")));
  EXPECT_EQ(std::set<std::string>{"172.23.4.1>192.168.1.1"}, FNAT.Source);
  EXPECT_EQ(
      (std::set<std::string>{"172.23.4.1:0/0->0@0 172.23.4.1", "255.255.255.255:67/17->67@0 172.23.4.1",
                             "255.255.255.255:5000/17->5000@0 172.23.4.1", "192.168.1.1:0/0->0@0 172.23.4.1",
                             "192.168.1.255:0/17->0@0 172.23.4.1", "10.30.0.1:0/0->0@42 172.23.4.1"}),
      FNAT.Forward);

  FNetworks.SetServicesAddress(0);
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv4(0)) << "no address is no own address";
  EXPECT_EQ(0u,
            std::count_if(FNAT.Forward.begin(), FNAT.Forward.end(),
                          [](const std::string& R) { return R.find("172.23.4.1") != std::string::npos; }));
}

// Two aliases share the cache of VLAN 10. It is made with the first and released only with the
// last of them.
TEST_F(LANNetworksTest, AliasCachesLiveAsLongAsTheirVLANHasAliases)
{
  const auto a = LANNet(lkIPv4Alias, "10.10.0.1", "10.10.0.0", "255.255.255.0", "10.10.0.255", 10);
  const auto b = LANNet(lkIPv4Alias, "10.10.1.1", "10.10.1.0", "255.255.255.0", "10.10.1.255", 10);
  FNetworks.OnLANNetworkAdded(a);
  FNetworks.OnLANNetworkAdded(b);
  ASSERT_NE(nullptr, FNetworks.RouteCache(10));
  EXPECT_EQ("eth0.10", FNetworks.RouteCache(10)->InterfaceName());

  FResolver.AddInterface("eth0.10");
  FResolver.AddRoute("eth0.10", IPv4Of("10.10.0.0"), IPv4Of("255.255.0.0"), 0);
  EXPECT_EQ(FNetworks.RouteCache(10), FNetworks.FindSegmentForAddress(IPv4Of("10.10.3.3")));
  EXPECT_EQ(nullptr, FNetworks.FindSegmentForAddress(IPv4Of("10.99.0.1")));
  EXPECT_EQ(1, FNetworks.AddressCacheCount());

  // The other alias still needs VLAN 10, so neither the route cache nor the remembered address may
  // be dropped yet.
  FNetworks.OnLANNetworkRemoved(a);
  EXPECT_NE(nullptr, FNetworks.RouteCache(10));
  EXPECT_EQ(1, FNetworks.AddressCacheCount());
  FNetworks.OnLANNetworkRemoved(b);
  EXPECT_EQ(nullptr, FNetworks.RouteCache(10));
  EXPECT_EQ(0, FNetworks.AddressCacheCount()) << "releasing a cache clears the address cache";
  EXPECT_EQ(std::set<std::string>{ServicesItself}, FNAT.Forward);
}

TEST_F(LANNetworksTest, ReplacingAnAliasKeepsItsVLANCacheUnlessTheVLANChanges)
{
  const auto a = LANNet(lkIPv4Alias, "10.10.0.1", "10.10.0.0", "255.255.255.0", "10.10.0.255", 10);
  FNetworks.OnLANNetworkAdded(a);
  // This is the only alias on VLAN 10. Handling the replacement as a plain removal followed by an
  // addition would release the cache in between, so the pointer is compared and not just its
  // presence.
  TMinimalRouteARPCache* before = FNetworks.RouteCache(10);
  auto moved = a;
  moved.Address = A("10.10.0.2");
  FNetworks.OnLANNetworkReplaced(a, moved);
  EXPECT_EQ(before, FNetworks.RouteCache(10));
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv4(IPv4Of("10.10.0.2")));
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv4(IPv4Of("10.10.0.1")));

  // Now only the VLAN differs, 10 becoming 11. The old cache loses its last alias and goes, a new
  // one appears, and the single record left shows that the old entry was replaced and not kept
  // beside the new one.
  auto other = moved;
  other.VLANID = 11;
  FNetworks.OnLANNetworkReplaced(moved, other);
  EXPECT_EQ(nullptr, FNetworks.RouteCache(10));
  EXPECT_NE(nullptr, FNetworks.RouteCache(11));
  EXPECT_EQ(1u, FNetworks.Records().size());
}

TEST_F(LANNetworksTest, NetworkOnlyIPv6AndSegmentRecords)
{
  // A network-only record describes a network without an address of the router in it, so its first
  // and last addresses don't become own addresses.
  FNetworks.OnLANNetworkAdded(
      LANNet(lkIPv4Alias, "10.20.0.0", "10.20.0.0", "255.255.0.0", "10.20.255.255", 0, true));
  EXPECT_FALSE(FNetworks.IsLANOwnIPv4(IPv4Of("10.20.0.0")));
  EXPECT_FALSE(FNetworks.IsLANOwnIPv4(IPv4Of("10.20.255.255")));

  const auto v6 = LANNet(lkIPv6Alias, "2001:db8::1", "2001:db8::", "ffff:ffff:ffff:ffff::", "::");
  FNetworks.OnLANNetworkAdded(v6);
  EXPECT_TRUE(FNetworks.IsRouterOwnIPv6(A("2001:db8::1").Bytes));
  FNetworks.OnLANNetworkRemoved(v6);
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv6(A("2001:db8::1").Bytes));

  const auto segment = LANNet(lkSegmentAddress, "10.30.0.1", "10.30.0.0", "255.255.255.0", "10.30.0.255", 42);
  FNetworks.OnLANNetworkAdded(segment);
  const TLANNetworkEntry* record = FNetworks.SegmentRecord(IPv4Of("10.30.0.1"));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(42, record->VLANID);
  EXPECT_EQ(A("10.30.0.0"), record->Network);
  EXPECT_TRUE(IsZeroAddress(record->Broadcast));
  EXPECT_TRUE(FNAT.Forward.contains("10.30.0.1:0/0->0@42 172.23.0.1"));
  FNetworks.OnLANNetworkRemoved(segment);
  EXPECT_EQ(nullptr, FNetworks.SegmentRecord(IPv4Of("10.30.0.1")));
  EXPECT_FALSE(FNetworks.IsRouterOwnIPv4(IPv4Of("10.30.0.1")));
}

TEST_F(LANNetworksTest, InterfaceFlags)
{
  // Sets all eight low bits under another attribute; none of them may reach the LAN flags.
  FNetworks.OnInterfaceState(2, 0xFF);
  EXPECT_FALSE(FNetworks.AllowRouteBack()) << "only the LAN interface's record counts";
  // Bare numbers tie the test to the flag values themselves: 4 and 32 switch on route back and its
  // logging, 8 and 16 the route filter and the VLAN permission. The second state replaces the
  // first, so route back is off again after it.
  FNetworks.OnInterfaceState(LANInterfaceAttribute, 4 | 32);
  EXPECT_TRUE(FNetworks.AllowRouteBack());
  EXPECT_FALSE(FNetworks.RouteFilter());
  EXPECT_FALSE(FNetworks.AllVLANsMayTalkToSeg0Tunnels());
  EXPECT_TRUE(FNetworks.LogRouteBackDrops());
  FNetworks.OnInterfaceState(LANInterfaceAttribute, 8 | 16);
  EXPECT_FALSE(FNetworks.AllowRouteBack());
  EXPECT_TRUE(FNetworks.RouteFilter());
  EXPECT_TRUE(FNetworks.AllVLANsMayTalkToSeg0Tunnels());
}

TEST_F(LANNetworksTest, LANDestinationTable)
{
  FNetworks.OnLANNetworkAdded(
      LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "192.168.1.255"));
  FNetworks.OnLANNetworkAdded(
      LANNet(lkIPv4Alias, "10.20.0.1", "10.20.0.0", "255.255.255.0", "10.20.0.255", 20));
  FNetworks.OnLANNetworkAdded(
      LANNet(lkIPv4Alias, "10.50.0.0", "10.50.0.0", "255.255.0.0", "10.50.255.255", 0, true));
  struct TCase
  {
    const char* Destination;
    uint16_t Segment;
    int32_t Source;
    bool AllVLANs;
    bool Expected;
  };
  const TCase cases[] = {
      {"192.168.1.7", 0, TestLANTarget, false, true},
      {"192.168.1.7", 0, OtherTunnel, false, true},
      {"10.20.0.9", 20, TestLANTarget, false, true},
      {"10.20.0.9", 0, TestLANTarget, false, true},     // segment 0 sees every network
      {"192.168.1.7", 20, TestLANTarget, false, false}, // VLAN 20 to the untagged TestLANTarget
      {"192.168.1.7", 20, TestLANTarget, true, true},
      {"192.168.1.7", 20, OtherTunnel, false, true},
      {"10.50.1.1", 0, TestLANTarget, false, false}, // network-only records are routes
      {"255.255.255.255", 0, TestServicesTarget, false, true},
      {"192.168.1.255", 0, TestServicesTarget, false, true},
      {"192.168.1.7", 0, TestServicesTarget, false, true},
      {"8.8.8.8", 0, TestLANTarget, false, false},
  };
  for (const auto& c : cases)
  {
    // Set anew for each case, also to 0, so that the flag of one row doesn't leak into the next.
    FNetworks.OnInterfaceState(LANInterfaceAttribute, c.AllVLANs ? LANFlagAllVLANsMayTalkToSeg0Tunnels : 0);
    EXPECT_EQ(c.Expected, FNetworks.IsLANDestination(KeyTo(c.Destination, c.Segment), c.Source))
        << c.Destination << " seg " << c.Segment << " from " << c.Source;
  }
  EXPECT_EQ(3u, FNetworks.LANNetworks().size());
}

} // namespace
} // namespace corvalin::test
