#include "appliance/compiledservicerules.h"

#include "appliance/localserviceacls.h"
#include "foundation/ipaddress.h"
#include "tests/appliance/servicerules.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Overlapping networks, /0 and /32 and /128, one network under several VLANs
// and sides, VLAN-bound denies inside any-VLAN allows; in the lists' order
// and reversed (order never changes the answer).
TEST(CompiledServiceRules, IndexEdgesAgreeWithTheRules)
{
  const std::vector<TLocalServiceRules::TRule> Allow = {
      ServiceRule("0.0.0.0/0", 7, true, false),
      ServiceRule("10.0.0.0/8", -1, false, true),
      ServiceRule("10.1.0.0/16", 5, true, false),
      ServiceRule("10.1.0.0/16", 5, false, true),
      ServiceRule("10.1.0.0/16", 9, true, false),
      ServiceRule("10.1.2.3/32", -1, true, false),
      ServiceRule("::/0", 3, false, true),
      ServiceRule("2001:db8::1/128", -1, true, true),
      ServiceRule("172.16.0.0/12", -1, false, false),
  };
  const std::vector<TLocalServiceRules::TRule> Deny = {
      ServiceRule("10.1.2.0/24", 5, true, true),
      ServiceRule("10.1.2.3/32", 9, true, false),
      ServiceRule("2001:db8::/32", 3, false, true),
  };
  struct TCase
  {
    const char* Peer;
    int32_t VLAN;
    bool FromLAN;
    bool Allowed;
  } Cases[] = {
      {"10.1.2.3", 0, true, true},          // the /32, any VLAN
      {"10.1.2.3", 5, true, false},         // the /24 deny of VLAN 5
      {"10.1.2.3", 9, true, false},         // the /32 deny of VLAN 9, LAN
      {"10.1.2.3", 9, false, true},         // the /8 for the VPN; that deny is the LAN's
      {"10.1.3.3", 5, false, true},         // VLAN 5's two sides of one /16
      {"10.1.3.3", 5, true, true},          //
      {"10.1.3.3", 6, true, false},         // no VLAN 6 entry
      {"10.1.3.3", 9, true, true},          //
      {"10.1.3.3", 7, true, true},          // the /0 of VLAN 7
      {"8.8.8.8", 7, false, false},         // the /0 is the LAN's
      {"8.8.8.8", -1, true, true},          // an unknown VLAN matches VLAN-bound entries
      {"10.1.2.3", -1, true, false},        // ... deny entries too
      {"10.255.255.255", 0, false, true},   // the /8's last address
      {"11.0.0.0", 0, false, false},        // just past it
      {"172.16.1.1", 0, true, false},       // neither side: nobody
      {"172.16.1.1", -1, false, false},     //
      {"0.0.0.0", 7, true, true},           // IPv4, for the /0
      {"2001:db8::1", 0, true, true},       // the /128
      {"2001:db8::1", 3, false, false},     // the /32 deny of VLAN 3
      {"2001:db8::2", 0, true, false},      // beside the /128
      {"2001:db9::1", 3, false, true},      // ::/0 of VLAN 3 for the VPN
      {"2001:db9::1", 3, true, false},      //
      {"::1", 3, false, true},              // loopback is an IPv6 source
      {"64:ff9b::a01:203", 0, true, false}, // no IPv4 network holds an IPv6 source
  };
  for (const bool Reversed : {false, true})
  {
    TLocalServiceRules Rules;
    Rules.ReplaceService("SSHCLI", 6, 22, false, Reversed ? std::vector(Allow.rbegin(), Allow.rend()) : Allow,
                         Reversed ? std::vector(Deny.rbegin(), Deny.rend()) : Deny);
    for (const TCase& Case : Cases)
    {
      const TIPv4orV6Address Peer = ServicePeer(Case.Peer);
      EXPECT_EQ(Case.Allowed ? saAllowed : saRefused,
                Rules.Check(6, 22, Peer.Bytes, Case.VLAN, Case.FromLAN).Access)
          << Case.Peer << " vlan " << Case.VLAN << (Case.FromLAN ? " LAN" : " VPN")
          << (Reversed ? " reversed" : "");
    }
  }
}

TCompiledServiceRules::TRule RuleAround(const TIPv4orV6Address& Address, bool IPv4, uint32_t Prefix,
                                        int32_t VLANID, uint32_t Sides)
{
  uint8_t Mask[16] = {};
  const uint32_t First = IPv4 ? 96 : 0;
  for (uint32_t Bit = First; Bit < First + Prefix; ++Bit)
    Mask[Bit / 8] |= static_cast<uint8_t>(0x80 >> (Bit % 8));
  uint8_t Network[16];
  for (int I = 0; I < 16; ++I)
    Network[I] = Address.Bytes[I] & Mask[I];
  TCompiledServiceRules::TRule Rule;
  std::memcpy(Rule.Mask, Mask, 16);
  std::memcpy(Rule.Network, Network, 16);
  Rule.IPv4Network = IPv4;
  Rule.VLANID = VLANID;
  Rule.FromLAN = Sides & 1;
  Rule.FromVPN = Sides & 2;
  return Rule;
}

// Seeded rule sets drawn around a few addresses, so networks nest and repeat
// under other VLANs and sides: the index answers what a rule-by-rule walk
// answers, for sources inside and beside them.
TEST(CompiledServiceRules, DrawnRuleSetsAgreeWithARuleByRuleWalk)
{
  const char* Bases[] = {"10.1.2.3", "10.1.2.200",      "10.1.9.9",    "192.168.0.1",
                         "0.0.0.0",  "255.255.255.255", "2001:db8::1", "2001:db8:0:1::5",
                         "::1",      "::ffff:10.1.2.3"};
  const uint32_t IPv4Prefixes[] = {0, 1, 8, 16, 23, 24, 31, 32};
  const uint32_t IPv6Prefixes[] = {0, 32, 64, 127, 128};
  const int32_t VLANs[] = {-1, -1, 0, 1, 5};
  TSeededRandom Random(4711);
  auto Pick = [&](const auto& Array) { return Array[Random.NextInRange(0, std::size(Array) - 1)]; };
  auto Drawn = [&]
  {
    TIPv4orV6Address Address = ServicePeer(Pick(Bases));
    if (Random.NextInRange(0, 1))
      Address.Bytes[Random.NextInRange(8, 15)] ^= static_cast<uint8_t>(1u << Random.NextInRange(0, 7));
    return Address;
  };
  int64_t Admitted = 0;
  for (int Set = 0; Set < 300; ++Set)
  {
    std::vector<TCompiledServiceRules::TRule> Lists[2];
    const uint32_t Count = Random.NextInRange(0, 24);
    for (uint32_t I = 0; I < Count; ++I)
    {
      const TIPv4orV6Address Around = Drawn();
      uint64_t Words[2];
      const bool IPv4 = TCompiledServiceRules::SplitPeer(Around.Bytes, Words);
      const uint32_t Prefix = IPv4 ? Pick(IPv4Prefixes) : Pick(IPv6Prefixes);
      Lists[Random.NextInRange(0, 3) == 0].push_back(
          RuleAround(Around, IPv4, Prefix, Pick(VLANs), Random.NextInRange(0, 3)));
    }
    TCompiledServiceRules Table;
    Table.AddService(TLocalServiceRules::ServiceKey(6, 22), "SSHCLI", false, Lists[0], Lists[1]);
    Table.Seal();
    for (int Probe = 0; Probe < 64; ++Probe)
    {
      const TIPv4orV6Address Peer = Drawn();
      const int32_t VLAN = Pick(VLANs);
      const bool FromLAN = Random.NextInRange(0, 1);
      uint64_t Words[2];
      const bool PeerIPv4 = TCompiledServiceRules::SplitPeer(Peer.Bytes, Words);
      auto Match = [&](const TCompiledServiceRules::TRule& Rule)
      { return Rule.Matches(Words, PeerIPv4, VLAN, FromLAN); };
      const bool Expected = std::any_of(Lists[0].begin(), Lists[0].end(), Match) &&
                            std::none_of(Lists[1].begin(), Lists[1].end(), Match);
      Admitted += Expected;
      ASSERT_EQ(Expected ? saAllowed : saRefused, Table.Check(6, 22, Peer.Bytes, VLAN, FromLAN).Access)
          << "set " << Set << " probe " << Probe << " " << AddressToStr(Peer) << " vlan " << VLAN;
    }
  }
  // The draws reach both answers often.
  EXPECT_GT(Admitted, 300 * 64 / 10);
  EXPECT_LT(Admitted, 300 * 64 * 9 / 10);
}

} // namespace
} // namespace corvalin::test
