/*
 * Tests who may reach a service on the device, from the rule store up to the configurable lists
 * that feed it. A service is registered under protocol and port, gets allow and deny rules, and a
 * packet's source address, VLAN and side are then judged against them. The lists hold the user's
 * entries and reach the shared store only when settings are applied. One test also runs a reader
 * thread against repeated replacements, since lookups and changes may happen at the same time.
 */
#include "appliance/localserviceacls.h"

#include "foundation/ipaddress.h"
#include "tests/appliance/servicerules.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

// ServiceRule takes the network, the VLAN with -1 for any, and whether the rule holds for the LAN
// and for the VPN. The last argument of AddRule picks the allow list when true and the deny list
// when false.
TEST(LocalServiceRules, AllowThenDenyWithVLANAndSide)
{
  TLocalServiceRules Rules;
  Rules.RegisterService("SSHCLI", 6, 22, false);
  Rules.AddRule(6, 22, ServiceRule("10.0.0.0/8", -1, false, true), true);     // VPN only
  Rules.AddRule(6, 22, ServiceRule("192.168.1.0/24", 5, true, false), true);  // LAN, VLAN 5
  Rules.AddRule(6, 22, ServiceRule("172.16.0.0/12", -1, false, false), true); // neither side: nobody
  Rules.AddRule(6, 22, ServiceRule("10.9.9.9/32", -1, true, true), false);    // deny wins

  struct TCase
  {
    const char* Peer;
    int32_t VLAN;
    bool FromLAN;
    bool Allowed;
  } Cases[] = {
      {"10.1.2.3", 0, false, true},     {"10.1.2.3", 0, true, false},
      {"10.9.9.9", 0, false, false},    {"192.168.1.7", 5, true, true},
      {"192.168.1.7", 0, true, false},  {"192.168.1.7", 5, false, false},
      {"172.16.4.4", 3, true, false},   {"172.16.4.4", 3, false, false},
      {"8.8.8.8", 0, false, false},     {"64:ff9b::a01:203", 0, false, false},
      {"2001:db8::1", 0, false, false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Allowed, Rules.IsAccessAllowed(6, 22, ServicePeer(Case.Peer), Case.VLAN, Case.FromLAN))
        << Case.Peer << " vlan " << Case.VLAN << (Case.FromLAN ? " LAN" : " VPN");
}

TEST(LocalServiceRules, UnregisteredRefusedAnyProtocolGuardsPortICMPAllowed)
{
  TLocalServiceRules Rules;
  const TIPv4orV6Address Any = ServicePeer("1.2.3.4");
  // A port nobody registered is refused, while ICMP, protocol 1, passes with an empty store.
  EXPECT_FALSE(Rules.IsAccessAllowed(17, 161, Any, 0, true));
  EXPECT_TRUE(Rules.IsAccessAllowed(1, 0, Any, 0, true));
  // Protocol 0 covers both UDP and TCP on port 53, but the port itself must still match, as 54
  // shows.
  Rules.RegisterService("DNS", 0, 53, false);
  Rules.AddRule(0, 53, ServiceRule("0.0.0.0/0", -1, true, true), true);
  EXPECT_TRUE(Rules.IsAccessAllowed(17, 53, Any, 0, true));
  EXPECT_TRUE(Rules.IsAccessAllowed(6, 53, Any, 0, false));
  EXPECT_TRUE(Rules.IsRegistered(6, 53));
  EXPECT_FALSE(Rules.IsRegistered(6, 54));
  // Registering again clears the rules: an empty allow list denies.
  Rules.RegisterService("DNS", 0, 53, false);
  EXPECT_FALSE(Rules.IsAccessAllowed(17, 53, Any, 0, true));
}

TEST(LocalServiceRules, PacketPathVerdicts)
{
  TLocalServiceRules Rules;
  // The flag after the port asks for warnings, then come the allow list and the deny list.
  // ReplaceService sets a service up in one call, without a RegisterService before it.
  Rules.ReplaceService(
      "SSHCLI", 6, 22, true,
      {ServiceRule("10.0.0.0/8", -1, false, true), ServiceRule("2001:db8::/32", -1, true, true)},
      {ServiceRule("10.0.1.0/24", -1, true, true)});
  Rules.ReplaceService("DNS", 0, 53, false, {ServiceRule("0.0.0.0/0", 7, true, true)}, {});
  Rules.ReplaceService("SNMP", 17, 161, false, {}, {});
  // The fresh web administration's pair of entries with the IPv4 one turned off for the VPN.
  Rules.ReplaceService("Helmboard HTTPS", 6, 443, false,
                       {ServiceRule("0.0.0.0/0", -1, true, false), ServiceRule("::/0", -1, true, true)},
                       {ServiceRule("::/0", -1, true, false)});
  // Warn reports the service's own flag and not the outcome, so it is also set for allowed SSHCLI
  // packets. It stays false where no service was consulted: for ICMP, even with port 22, and for
  // an unregistered port.
  struct TCase
  {
    uint8_t Protocol;
    uint16_t Port;
    const char* Peer;
    int32_t VLAN;
    bool FromLAN;
    TServiceAccess Access;
    bool Warn;
  } Cases[] = {
      {6, 22, "10.2.3.4", 0, false, saAllowed, true},
      {6, 22, "10.0.1.7", 0, false, saRefused, true},   // the deny entry wins
      {6, 22, "10.2.3.4", 0, true, saRefused, true},    // VPN only
      {6, 22, "2001:db8::5", 3, true, saAllowed, true}, // IPv6 network
      {6, 22, "2001:db9::5", 3, true, saRefused, true},
      {6, 22, "::1", 0, false, saRefused, true}, // loopback is no IPv4 source
      {17, 22, "10.2.3.4", 0, false, saUnregistered, false},
      {1, 22, "8.8.8.8", 0, true, saAllowed, false},    // ICMP
      {17, 53, "8.8.8.8", 7, true, saAllowed, false},   // protocol 0 guards every protocol
      {6, 53, "8.8.8.8", 0, true, saRefused, false},    // VLAN 7 only
      {17, 161, "10.2.3.4", 0, true, saRefused, false}, // an empty allow list
      {6, 443, "10.2.3.4", 0, false, saRefused, false}, // ::/0 holds no IPv4 source
      {6, 443, "2001:db8::7", 0, false, saAllowed, false},
      {6, 443, "10.2.3.4", 0, true, saAllowed, false}, // nor does a deny ::/0
      {6, 443, "2001:db8::7", 0, true, saRefused, false},
      {6, 443, "::1", 0, true, saRefused, false},
      {6, 444, "10.2.3.4", 0, true, saUnregistered, false},
  };
  for (const TCase& Case : Cases)
  {
    const TIPv4orV6Address Address = ServicePeer(Case.Peer);
    // Check takes the bare address bytes and returns the verdict with the warn flag, leaving the
    // logging to its caller.
    const TServiceVerdict Verdict =
        Rules.Check(Case.Protocol, Case.Port, Address.Bytes, Case.VLAN, Case.FromLAN);
    EXPECT_EQ(Case.Access, Verdict.Access) << Case.Peer << " " << int(Case.Protocol) << "/" << Case.Port;
    EXPECT_EQ(Case.Warn, Verdict.Warn) << Case.Peer << " " << int(Case.Protocol) << "/" << Case.Port;
  }
}

// Each apply replaces a service's rules in one publication: a reader never
// sees the list cleared and half refilled.
TEST(LocalServiceRules, ReadersNeverSeeAHalfAppliedList)
{
  TLocalServiceRules Rules;
  const TIPv4orV6Address Address = ServicePeer("10.2.3.4");
  // The first list must be in place before the reader starts, or its first lookups would find no
  // service and count as refused.
  Rules.ReplaceService("SSHCLI", 6, 22, false, {ServiceRule("10.0.0.0/8", -1, true, true)}, {});
  std::atomic<bool> Stop{false};
  std::atomic<int> Refused{0};
  std::thread Reader(
      [&]
      {
        while (!Stop.load())
          if (Rules.Check(6, 22, Address.Bytes, 0, true).Access != saAllowed)
            Refused.fetch_add(1);
      });
  for (int Apply = 0; Apply < 500; ++Apply)
  {
    // Built anew in each pass because it is moved into the store below.
    std::vector<TLocalServiceRules::TRule> Allow = {ServiceRule("192.168.0.0/16", -1, true, true),
                                                    ServiceRule("10.0.0.0/8", -1, true, true)};
    // Odd passes publish three allow rules and even ones two, so the length of the list keeps
    // changing under the reader.
    if (Apply % 2)
      Allow.push_back(ServiceRule("172.16.0.0/12", -1, true, true));
    Rules.ReplaceService("SSHCLI", 6, 22, false, std::move(Allow),
                         {ServiceRule("10.9.0.0/16", -1, true, true)});
  }
  // Must come before the join, as the reader loops until it sees the flag.
  Stop = true;
  Reader.join();
  EXPECT_EQ(0, Refused.load());
}

TEST(LocalServiceRules, WarnsOnlyWhenAsked)
{
  TCaptureLog Captured;
  TLocalServiceRules Rules;
  Rules.RegisterService("SNMP", 17, 161, false);
  EXPECT_FALSE(Rules.IsAccessAllowed(17, 161, ServicePeer("10.0.0.1"), 0, true));
  EXPECT_FALSE(Captured.Contains("[ACL]"));
  // Registering again with the flag set turns the warning on; the refusal itself is the same in
  // both cases. The line names the service, the address and the side, here the VPN because the
  // last argument is false.
  Rules.RegisterService("SNMP", 17, 161, true);
  EXPECT_FALSE(Rules.IsAccessAllowed(17, 161, ServicePeer("10.0.0.1"), 0, false));
  EXPECT_TRUE(Captured.Contains(
      "[ACL] Blocked unauthorized attempt to access SNMP by IP 10.0.0.1, coming in from the VPN"));
}

// A refused value leaves the previous one standing instead of clearing it.
TEST(LocalServiceACLItem, NetworkRefusesWhatIsNotANetwork)
{
  TLocalServiceACL List;
  auto* Item = static_cast<TLocalServiceACLItem*>(List.AddNewItem("one", true));
  ASSERT_NE(nullptr, Item);
  EXPECT_EQ("0.0.0.0/0", Item->GetNetwork());
  Item->SetNetwork("192.168.1.0/24");
  EXPECT_EQ("192.168.1.0/24", Item->GetNetwork());
  for (const char* Bad : {"", "garbage", "192.168.1.1/24", "300.1.1.1/8", "10.0.0.0/33", "10.0.0.0/8 x"})
  {
    Item->SetNetwork(Bad);
    EXPECT_EQ("192.168.1.0/24", Item->GetNetwork()) << Bad;
  }
  // Neither value may get through, so the item still holds -1, which stands for any VLAN. One
  // check covers both calls, since an accepted 4095 would still be there after a refused -2.
  Item->SetVLANID(4095);
  Item->SetVLANID(-2);
  EXPECT_EQ(-1, Item->GetVLANID());
}

TEST(LocalServiceACLs, ApplyLoadsBothListsIntoTheStore)
{
  // Editing these lists changes nothing in the store behind LocalServiceRules() until
  // SetApplySettings(true) copies them over.
  TLocalServiceACLs ACLs(6, 2222, "Test service");
  auto* Allow = static_cast<TLocalServiceACLItem*>(ACLs.GetAllowACL()->AddNewItem("lan", true));
  Allow->SetNetwork("192.168.0.0/16");
  auto* Deny = static_cast<TLocalServiceACLItem*>(ACLs.GetDenyACL()->AddNewItem("bad", true));
  Deny->SetNetwork("192.168.66.0/24");
  ACLs.SetApplySettings(true);
  EXPECT_TRUE(LocalServiceRules().IsAccessAllowed(6, 2222, ServicePeer("192.168.1.1"), 0, true));
  EXPECT_FALSE(LocalServiceRules().IsAccessAllowed(6, 2222, ServicePeer("192.168.66.1"), 0, true));
  EXPECT_FALSE(LocalServiceRules().IsAccessAllowed(6, 2222, ServicePeer("10.0.0.1"), 0, true));
  ACLs.GetAllowACL()->DeleteItem("lan", true);
  // The entry is already gone from the list, yet access is still granted, because the store keeps
  // what was applied last.
  ACLs.SetApplySettings(false); // only true applies
  EXPECT_TRUE(LocalServiceRules().IsAccessAllowed(6, 2222, ServicePeer("192.168.1.1"), 0, true));
  ACLs.SetApplySettings(true);
  EXPECT_FALSE(LocalServiceRules().IsAccessAllowed(6, 2222, ServicePeer("192.168.1.1"), 0, true));
}

TEST(LocalServiceACLs, DefaultEntryOnlyOnce)
{
  TCaptureLog Captured;
  TLocalServiceACLs ACLs(17, 161, "SNMP");
  // The two flags are the LAN and the VPN side. The result tells whether the entry was added, and
  // the notice is logged along with it.
  EXPECT_TRUE(ACLs.AddDefaultOnce("Anyone from VPN", false, true, "notice line"));
  ASSERT_EQ(1, ACLs.GetAllowACL()->Count());
  auto* Entry = ACLs.GetAllowACL()->Items(0);
  EXPECT_EQ("0.0.0.0/0", Entry->GetNetwork());
  EXPECT_EQ(-1, Entry->GetVLANID());
  EXPECT_FALSE(Entry->GetFromLAN());
  EXPECT_TRUE(Entry->GetFromVPN());
  EXPECT_TRUE(Captured.Contains("notice line"));
  // Once the default has been deleted it must not return, so an empty list is not enough reason to
  // add it again. Entry is not used after this line.
  ACLs.GetAllowACL()->DeleteItem(Entry->GetObjectName(), true);
  EXPECT_FALSE(ACLs.AddDefaultOnce("Anyone from VPN", false, true, "notice line"));
  EXPECT_EQ(0, ACLs.GetAllowACL()->Count());
}

} // namespace
} // namespace corvalin::test
