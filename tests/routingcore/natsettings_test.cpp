/*
 * Checks how the configured masquerading and port forwarding entries turn into the rule lists that
 * the NAT works from. Setters refuse malformed values and keep the old ones, while BuildRules
 * leaves out entries that are well formed but cannot work as a rule. Both collections refer to one
 * VLAN collection, from which an entry's segmentation choice is resolved to a number. A change
 * counter tells pollers when to build their rules again.
 */
#include "routingcore/natsettings.h"

#include "appliance/routervlans.h"
#include "tests/routingcore/natpackets.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvalin::test
{
namespace
{

// Both collections are constructed with a reference to VLANs, so VLANs has to be declared before
// them.
struct NATSettings : ::testing::Test
{
  TCaptureLog Log;
  TVLANCollection VLANs;
  TRouterNATSettingsCollection Masquerading{VLANs};
  TRouterPortForwardingSettingsCollection Forwarding{VLANs};

  TRouterNATSettings& Masq(const char* Name)
  {
    return *static_cast<TRouterNATSettings*>(Masquerading.AddNewItem(Name, true));
  }
  // Sets every field through the public setters, so a value that a setter refuses leaves the new
  // entry's default in place.
  TRouterPortForwardingSettings& Fwd(const char* Name, const char* Destination, const char* NewIP,
                                     TClassifyIPProtocol Protocol, int32_t Port, int32_t NewPort)
  {
    auto& e = *static_cast<TRouterPortForwardingSettings*>(Forwarding.AddNewItem(Name, true));
    e.SetDestinationIP(Destination);
    e.SetNewIP(NewIP);
    e.SetProtocol(Protocol);
    e.SetDestinationPort(Port);
    e.SetNewPort(NewPort);
    return e;
  }
};

TEST_F(NATSettings, MasqueradingEntriesBecomeRulesOnlyWhenTheyCanWork)
{
  Masq("fresh"); // 0.0.0.0/0 without a mask address
  auto& any = Masq("any");
  any.SetMaskIP("198.51.100.1");
  auto& good = Masq("good");
  good.SetNetwork("10.1.0.0/16");
  good.SetMaskIP("198.51.100.1");
  auto& v6mask = Masq("v6mask");
  v6mask.SetNetwork("10.2.0.0/16");
  // The setter accepts an IPv6 mask address, but the rules are IPv4, so BuildRules has to leave
  // the entry out.
  v6mask.SetMaskIP("2001:db8::1");
  auto& noMask = Masq("nomask");
  noMask.SetNetwork("10.3.0.0/16");

  // The list starts with a junk rule. BuildRules must replace the contents: if it appended, the
  // size would be 2 and rules[0] would be the junk.
  std::vector<TSourceNATRule> rules{{1, 2, 3, 4}};
  Masquerading.BuildRules(rules);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Network, Addr("10.1.0.0"));
  // The prefix length becomes a mask in network byte order, the same form Addr returns: /16 gives
  // 255.255.0.0.
  EXPECT_EQ(rules[0].Mask, Addr("255.255.0.0"));
  EXPECT_EQ(rules[0].MaskAddress, Addr("198.51.100.1"));
  EXPECT_EQ(rules[0].SegmentationID, 0u);
}

TEST_F(NATSettings, MasqueradingValuesAreCheckedBySetters)
{
  auto& e = Masq("entry");
  e.SetMaskIP("198.51.100.1");
  // Taken after the first valid change, so that the refused host name can be shown to leave the
  // counter alone. Otherwise pollers would rebuild their rules for nothing.
  const int32_t before = Masquerading.GetChangeCount();
  e.SetMaskIP("gateway.example.com");
  EXPECT_EQ(e.GetMaskIP(), "198.51.100.1");
  EXPECT_EQ(Masquerading.GetChangeCount(), before);
  e.SetMaskIP("2001:db8::1");
  EXPECT_EQ(e.GetMaskIP(), "2001:db8::1");
  e.SetNetwork("10.1.1.0/24");
  e.SetNetwork("not a network");
  EXPECT_EQ(e.GetNetwork(), "10.1.1.0/24");
  e.SetName("");
  EXPECT_EQ(e.GetName(), "entry");
  e.SetName("renamed");
  EXPECT_EQ(e.GetName(), "renamed");
  EXPECT_EQ(e.GetObjectName(), "renamed");
  EXPECT_GT(Masquerading.GetChangeCount(), before);
}

TEST_F(NATSettings, AnEntryLoadedWithoutNameIsNamedAfterItsNetwork)
{
  auto& e = Masq("x");
  e.SetNetwork("192.168.10.0/24");
  // SetName refuses an empty name, so the missing name is set up through SetObjectName. Loaded
  // then fills it in from the network.
  e.SetObjectName("");
  e.Loaded();
  EXPECT_EQ(e.GetName(), "192.168.10.0/24");
}

TEST_F(NATSettings, SegmentationChoiceStoresTheVLANId)
{
  // The VLAN item is there before an entry chooses it by its text; the entry then reports the
  // number 12, and clearing the text brings it back to 0.
  ASSERT_NE(VLANs.AddNewItem("12", true), nullptr);
  auto& e = Masq("segmented");
  e.SetNetwork("10.1.0.0/16");
  e.SetMaskIP("198.51.100.1");
  e.GetTunnelSegmentationID()->SetText("12");
  EXPECT_EQ(e.SegmentationID(), 12u);
  std::vector<TSourceNATRule> rules;
  Masquerading.BuildRules(rules);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].SegmentationID, 12u);
  e.GetTunnelSegmentationID()->SetText("");
  EXPECT_EQ(e.SegmentationID(), 0u);

  auto& f = Fwd("web", "203.0.113.5", "10.8.0.2", cpTCP, 80, 80);
  f.GetTunnelSegmentationID()->SetText("12");
  EXPECT_EQ(f.SegmentationID(), 12u);
}

TEST_F(NATSettings, PortForwardingEntriesAreCheckedWhenRulesAreBuilt)
{
  struct TCase
  {
    const char* Name;
    const char* Destination;
    const char* NewIP;
    TClassifyIPProtocol Protocol;
    int32_t Port;
    int32_t NewPort;
    // The texts begin with the bracket that closes the entry's name, because the check below puts
    // the log prefix and the name in front of them.
    const char* Reason; // null: becomes a rule
  } cases[] = {
      {"ok-tcp", "203.0.113.5", "10.8.0.2", cpTCP, 8080, 80, nullptr},
      {"no-destination", "0.0.0.0", "10.8.0.2", cpTCP, 80, 80,
       "] contains an illegal empty destination IP, rule ignored."},
      {"no-new", "203.0.113.5", "0.0.0.0", cpUDP, 53, 53,
       "] contains an illegal empty new destination IP, rule ignored."},
      {"tcp-port-0", "203.0.113.5", "10.8.0.2", cpTCP, 0, 80,
       "] contains an illegal TCP destination port 0, rule ignored."},
      {"udp-port-0", "203.0.113.5", "10.8.0.2", cpUDP, 0, 53,
       "] contains an illegal UDP destination port 0, rule ignored."},
      {"tcp-new-0", "203.0.113.5", "10.8.0.2", cpTCP, 80, 0,
       "] contains an illegal TCP new destination port 0, rule ignored."},
      {"udp-new-0", "203.0.113.5", "10.8.0.2", cpUDP, 53, 0,
       "] contains an illegal UDP new destination port 0, rule ignored."},
      {"any-protocol-port-0", "203.0.113.5", "10.8.0.3", cpIgnore, 0, 0, nullptr},
      {"gre", "203.0.113.6", "10.8.0.4", cpGRE, 0, 0, nullptr},
      {"v6", "2001:db8::5", "10.8.0.2", cpTCP, 80, 80, nullptr},
  };
  for (const TCase& c : cases)
    Fwd(c.Name, c.Destination, c.NewIP, c.Protocol, c.Port, c.NewPort);
  std::vector<TPortForwardingRule> rules;
  Forwarding.BuildRules(rules);
  for (const TCase& c : cases)
    if (c.Reason != nullptr)
    {
      EXPECT_TRUE(Log.Contains(std::string("[ROUTING] [PORT FORWARDING] [") + c.Name + c.Reason)) << c.Name;
    }
  // The IPv6 destination yields neither a rule nor a message, unlike the six entries with a
  // reason.
  EXPECT_FALSE(Log.Contains("[v6]"));
  // The rules keep the order of their entries: ok-tcp, any-protocol-port-0 and gre. Port 0 is
  // refused for TCP and UDP only, so the last two pass with it.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].DestinationAddress, Addr("203.0.113.5"));
  // Ports are stored in network byte order, hence the ntohs.
  EXPECT_EQ(ntohs(rules[0].DestinationPort), 8080);
  EXPECT_EQ(rules[0].Protocol, 6);
  EXPECT_EQ(rules[0].ProtocolCopy, 6);
  EXPECT_EQ(rules[0].NewAddress, Addr("10.8.0.2"));
  EXPECT_EQ(ntohs(rules[0].NewPort), 80);
  // cpIgnore becomes protocol 0, while the others carry their IP protocol number: 6 for TCP, 47
  // for GRE.
  EXPECT_EQ(rules[1].Protocol, 0);
  EXPECT_EQ(rules[2].Protocol, 47);
  EXPECT_EQ(rules[2].Spare1, 0);
  EXPECT_EQ(rules[2].Spare2, 0);
}

TEST_F(NATSettings, PortForwardingPortsStayInRange)
{
  auto& e = Fwd("web", "203.0.113.5", "10.8.0.2", cpTCP, 80, 8080);
  // Cut to 16 bits these would look like valid ports: 70000 becomes 4464, -1 becomes 65535 and
  // 65536 becomes 0. The range check therefore has to come before any narrowing.
  for (int32_t bad : {70000, -1, 65536})
  {
    e.SetDestinationPort(bad);
    e.SetNewPort(bad);
  }
  EXPECT_EQ(e.GetDestinationPort(), 80);
  EXPECT_EQ(e.GetNewPort(), 8080);
  e.SetDestinationPort(65535);
  EXPECT_EQ(e.GetDestinationPort(), 65535);
  // Neither a host name nor an empty string is an address, so both setters keep the old value.
  e.SetNewIP("host.example.com");
  e.SetDestinationIP("");
  EXPECT_EQ(e.GetNewIP(), "10.8.0.2");
  EXPECT_EQ(e.GetDestinationIP(), "203.0.113.5");
  EXPECT_EQ(Fwd("defaults", "", "", cpTCP, 0, 0).GetProtocol(), cpTCP);
}

TEST_F(NATSettings, EveryChangeMovesTheCounterTheProcessorsPoll)
{
  const int32_t start = Forwarding.RuleChangeCount();
  auto& e = Fwd("web", "203.0.113.5", "10.8.0.2", cpTCP, 80, 8080);
  const int32_t afterAdd = Forwarding.RuleChangeCount();
  EXPECT_NE(afterAdd, start);
  // A single setter call on an existing entry has to move the counter too, not just the adding of
  // an entry. The checks ask for a different value, which is all a poller needs to see.
  e.SetNewPort(8081);
  EXPECT_NE(Forwarding.RuleChangeCount(), afterAdd);
}

} // namespace
} // namespace corvalin::test
