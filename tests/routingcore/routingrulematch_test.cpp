/*
 * Checks how a packet is matched against an array of routing rules. MatchRoutingRule returns the
 * Target of the matching rule with the longest mask, or -1 when none qualifies; address, protocol,
 * port, DSCP, VLAN and family conditions can each rule a candidate out. The tests build rules with
 * Rule, load packets through the packet loader and mostly run tables of cases with a single rule,
 * so that the result shows directly whether that rule matched.
 */
#include "routingcore/routingrulematch.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// Takes IPv6 text as well, in spite of its name; Rule relies on that for networks and masks.
TIPv4orV6Address V4(const char* Text)
{
  TIPv4orV6Address a{};
  EXPECT_TRUE(StrToAddress(Text, a)) << Text;
  return a;
}

// Derives the family from the network text: a colon means 6, otherwise 4. A rule that ignores
// addresses gets family 0, which lets it match packets of both families.
TRoutingRuleMatch Rule(int32_t Target, uint8_t AddressKind, const char* Network, const char* Mask)
{
  TRoutingRuleMatch r;
  r.Target = Target;
  r.AddressKind = AddressKind;
  r.AddressFamily = AddressKind == rulekind::AddressIgnore
                        ? 0
                        : (std::string(Network).find(':') != std::string::npos ? 6 : 4);
  r.Network = V4(Network);
  r.Mask = V4(Mask);
  return r;
}

class RoutingRuleMatch : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }
  TPacketLoader FLoader;
};

// The kind is an index of its own, not the protocol number: kind 1 is TCP (6), kind 2 UDP (17),
// kind 3 ICMP (1). Kind 0 and kind 19, the first past the table, give -1.
TEST_F(RoutingRuleMatch, ProtocolKindTable)
{
  const std::vector<std::pair<uint8_t, int32_t>> table = {
      {0, -1},  {1, 6},   {2, 17},  {3, 1},    {4, 2},    {5, 8},    {6, 9},    {7, 46}, {8, 47},  {9, 50},
      {10, 51}, {11, 88}, {12, 89}, {13, 112}, {14, 115}, {15, 132}, {16, 133}, {17, 4}, {18, 41}, {19, -1}};
  for (auto [kind, number] : table)
    EXPECT_EQ(number, IPProtocolKindToNumber(kind)) << int(kind);
}

TEST_F(RoutingRuleMatch, LongestPrefixWinsEarlierAmongEqualsAndSlashZeroNever)
{
  const auto* packet = FLoader.Load(IPv4(6, "192.168.1.5", "10.1.2.3", TCP(40000, 443)));
  std::vector<TRoutingRuleMatch> rules = {
      Rule(10, rulekind::AddressDestination, "0.0.0.0", "0.0.0.0"),
      Rule(11, rulekind::AddressDestination, "10.0.0.0", "255.0.0.0"),
      Rule(12, rulekind::AddressDestination, "10.1.0.0", "255.255.0.0"),
      Rule(13, rulekind::AddressDestination, "10.1.2.0", "255.255.0.0"), // same /16, later
      Rule(14, rulekind::AddressDestination, "10.2.0.0", "255.255.0.0"), // does not match
  };
  // The best length starts at 0 and a rule must be strictly longer to replace it. Rule 10 has
  // length 0 and never does, rule 11 raises it to 8, rule 12 to 16. Rule 13 is no longer than 16,
  // so the earlier rule 12 stays.
  EXPECT_EQ(12, MatchRoutingRule(rules.data(), int32_t(rules.size()), 0, *packet));
  // The count of 2 hides the /16 rules, which leaves the /8 rule as the longest.
  EXPECT_EQ(11, MatchRoutingRule(rules.data(), 2, 0, *packet));
  EXPECT_EQ(-1, MatchRoutingRule(rules.data(), 1, 0, *packet)) << "a /0 rule never beats length 0";
  EXPECT_EQ(-1, MatchRoutingRule(rules.data(), 0, 0, *packet));
}

TEST_F(RoutingRuleMatch, AddressKinds)
{
  struct TCase
  {
    uint8_t Kind;
    const char* Source;
    const char* Destination;
    bool Matches;
  };
  const TCase cases[] = {
      {rulekind::AddressSource, "10.1.1.1", "192.0.2.1", true},
      {rulekind::AddressSource, "192.0.2.1", "10.1.1.1", false},
      {rulekind::AddressDestination, "192.0.2.1", "10.1.1.1", true},
      {rulekind::AddressSourceOrDestination, "10.1.1.1", "10.2.2.2", false}, // both inside: exclusive or
      {rulekind::AddressSourceOrDestination, "10.1.1.1", "192.0.2.1", true},
      {rulekind::AddressSourceOrDestination, "192.0.2.1", "10.1.1.1", true},
      {rulekind::AddressSourceOrDestination, "192.0.2.1", "192.0.2.2", false},
      {rulekind::AddressSourceAndDestination, "10.1.1.1", "10.2.2.2", true},
      {rulekind::AddressSourceAndDestination, "10.1.1.1", "192.0.2.1", false},
      {9, "10.1.1.1", "10.2.2.2", false}, // unknown kind skips the rule
  };
  for (const auto& c : cases)
  {
    // The mask is /8, so a rule that matches always beats the starting length of 0, and -1 can
    // only mean that the address condition failed.
    const TRoutingRuleMatch rule = Rule(7, c.Kind, "10.0.0.0", "255.0.0.0");
    const auto* packet = FLoader.Load(IPv4(17, c.Source, c.Destination, UDP(1, 2)));
    EXPECT_EQ(c.Matches ? 7 : -1, MatchRoutingRule(&rule, 1, 0, *packet))
        << int(c.Kind) << " " << c.Source << " -> " << c.Destination;
  }
}

TEST_F(RoutingRuleMatch, ProtocolPortTOSVLANAndFamily)
{
  const auto tcp = IPv4(6, "10.0.0.1", "10.9.0.1", TCP(1000, 80));
  auto tcpTOS = tcp;
  // DSCP is the upper six bits of the TOS byte, so 46 is stored as 46 << 2 = 184, while the rules
  // hold the plain 46.
  tcpTOS[1] = 46 << 2; // DSCP EF
  const auto udp = IPv4(17, "10.0.0.1", "10.9.0.1", UDP(80, 5353));
  const auto icmp = IPv4(1, "10.0.0.1", "10.9.0.1", ICMP(8, 0, 1));
  const auto v6 = IPv6(6, "2001:db8::1", "2001:db8::2", TCP(1000, 80));

  // Starts from a rule that ignores addresses and applies one change, so a case tests just the
  // condition it names. The mask is still /24, because a rule of length 0 is never chosen, as the
  // longest-prefix test shows for a destination rule.
  auto with = [](auto Change)
  {
    TRoutingRuleMatch r = Rule(5, rulekind::AddressIgnore, "0.0.0.0", "255.255.255.0");
    Change(r);
    return r;
  };
  struct TCase
  {
    const char* Name;
    TRoutingRuleMatch Rule;
    const std::vector<uint8_t>* Packet;
    // Passed to the matcher beside the packet, not read from its bytes; 0 stands for untagged.
    uint16_t VLAN;
    bool Matches;
  };
  // The UDP packet goes from port 80 to 5353. The range 1 to 100 holds only port 80, so the
  // either-port kind matches; 1 to 6000 holds both, so that kind fails and the both-ports kind
  // matches. ICMP has no ports and fails even with 0 to 65535. For IPv6 the DSCP is not compared,
  // and "not equal" matches whatever the value.
  const TCase cases[] = {
      {"tcp kind, tcp", with([](auto& r) { r.ProtocolKind = 1; }), &tcp, 0, true},
      {"tcp kind, udp", with([](auto& r) { r.ProtocolKind = 1; }), &udp, 0, false},
      {"icmp kind, icmp", with([](auto& r) { r.ProtocolKind = 3; }), &icmp, 0, true},
      {"destination port in range",
       with([](auto& r) { r.PortKind = rulekind::PortDestination, r.PortLow = 80, r.PortHigh = 80; }), &tcp,
       0, true},
      {"source port out of range",
       with([](auto& r) { r.PortKind = rulekind::PortSource, r.PortLow = 80, r.PortHigh = 80; }), &tcp, 0,
       false},
      {"either port, only one",
       with([](auto& r) { r.PortKind = rulekind::PortSourceOrDestination, r.PortLow = 1, r.PortHigh = 100; }),
       &udp, 0, true},
      {"either port, both",
       with([](auto& r)
            { r.PortKind = rulekind::PortSourceOrDestination, r.PortLow = 1, r.PortHigh = 6000; }),
       &udp, 0, false},
      {"both ports",
       with([](auto& r)
            { r.PortKind = rulekind::PortSourceAndDestination, r.PortLow = 1, r.PortHigh = 6000; }),
       &udp, 0, true},
      {"port kind never matches icmp",
       with([](auto& r) { r.PortKind = rulekind::PortSource, r.PortLow = 0, r.PortHigh = 65535; }), &icmp, 0,
       false},
      {"dscp equal", with([](auto& r) { r.TOSKind = rulekind::TOSEqual, r.TOSValue = 46; }), &tcpTOS, 0,
       true},
      {"dscp equal, other", with([](auto& r) { r.TOSKind = rulekind::TOSEqual, r.TOSValue = 46; }), &tcp, 0,
       false},
      {"dscp not equal", with([](auto& r) { r.TOSKind = rulekind::TOSNotEqual, r.TOSValue = 46; }), &tcpTOS,
       0, false},
      {"dscp not equal matches every IPv6",
       with([](auto& r) { r.TOSKind = rulekind::TOSNotEqual, r.TOSValue = 0; }), &v6, 0, true},
      {"vlan 5, untagged", with([](auto& r) { r.VLANID = 5; }), &tcp, 0, false},
      {"vlan 5, vlan 5", with([](auto& r) { r.VLANID = 5; }), &tcp, 5, true},
      {"IPv4 rule, IPv6 packet", with([](auto& r) { r.AddressFamily = 4; }), &v6, 0, false},
      {"IPv6 rule, IPv4 packet", with([](auto& r) { r.AddressFamily = 6; }), &tcp, 0, false},
  };
  for (const auto& c : cases)
  {
    const auto* packet = FLoader.Load(*c.Packet);
    EXPECT_EQ(c.Matches ? 5 : -1, MatchRoutingRule(&c.Rule, 1, c.VLAN, *packet)) << c.Name;
  }
}

// Both rules cover 2001:db8:1::2, with lengths 32 and 48. The later rule wins because it is
// longer; position decides only between equal lengths.
TEST_F(RoutingRuleMatch, IPv6DestinationRule)
{
  const auto* packet = FLoader.Load(IPv6(17, "2001:db8::1", "2001:db8:1::2", UDP(1, 2)));
  const TRoutingRuleMatch rules[] = {
      Rule(3, rulekind::AddressDestination, "2001:db8::", "ffff:ffff::"),
      Rule(4, rulekind::AddressDestination, "2001:db8:1::", "ffff:ffff:ffff::")};
  EXPECT_EQ(4, MatchRoutingRule(rules, 2, 0, *packet));
}

} // namespace
} // namespace corvalin::test
