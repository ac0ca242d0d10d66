/*
 * Tests two layers of reading "ip rule show" output. Single lines go through ReadRuleLine, which
 * fills a TPolicyRule, and then through IsSourceRule, which compares that rule with an address and
 * a table. Whole listings go through ListsSourceRule, which runs the ip command; a fake runner
 * supplies the output and exit status and records the command lines.
 */
#include "foundation/policyrule.h"

#include "foundation/ipaddress.h"

#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Lines as "ip rule show" of iproute2 prints them, each asked whether it is
// tun0's rule from 10.9.0.1 (or fd00::9) to table 200, known as "tun0".
TEST(PolicyRuleLines, OnlyThePlainSourceRuleToTheTableCounts)
{
  // Read is the expected result of ReadRuleLine, Found that of IsSourceRule on the rule it filled.
  // A line can be read well and still not match, for example because it has a further selector
  // such as "iif lo".
  struct TCase
  {
    const char* Line;
    int Family;
    bool Read;
    bool Found;
  };
  const TCase Cases[] = {
      {"32765:\tfrom 10.9.0.1 lookup tun0", AF_INET, true, true},
      {"32765:\tfrom 10.9.0.1 lookup 200", AF_INET, true, true},
      {"32765:\tfrom 10.9.0.1/32 lookup tun0 proto boot", AF_INET, true, true},
      {"32765:\tfrom fd00::9 lookup tun0", AF_INET6, true, true},
      {"32765:\tfrom fd00:0:0::9/128 lookup 200", AF_INET6, true, true},
      {"0:\tfrom all lookup local", AF_INET, true, false},
      {"32766:\tfrom all lookup main", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.2 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.0/24 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 lookup 300", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 lookup main", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 lookup other", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 lookup [l3mdev-table]", AF_INET, true, false},
      {"32764:\tnot from 10.9.0.1 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 to 1.2.3.4 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 iif lo lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 fwmark 0x3 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 tos 0x10 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 ipproto tcp dport 80 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 uidrange 1-2 lookup tun0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 lookup tun0 suppress_prefixlength 0", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 goto 32766", AF_INET, true, false},
      {"32764:\tfrom 10.9.0.1 blackhole", AF_INET, true, false},
      // Not rules of this form: the other family, cut or garbled lines.
      {"32765:\tfrom fd00::9 lookup tun0", AF_INET, false, false},
      {"32765:\tfrom 10.9.0.1 lookup tun0", AF_INET6, false, false},
      {"32765:\tfrom 10.9.0.1/33 lookup tun0", AF_INET, false, false},
      {"32765:\tfrom 10.9.0.1/x lookup tun0", AF_INET, false, false},
      {"32765:\tfrom", AF_INET, false, false},
      {"32765\tfrom 10.9.0.1 lookup tun0", AF_INET, false, false},
      {"x:\tfrom 10.9.0.1 lookup tun0", AF_INET, false, false},
      {"", AF_INET, false, false},
      {"32765:\tlookup tun0", AF_INET, false, false},
      {"32765:\tfrom 10.9.0.1 lookup", AF_INET, true, false},
  };
  // IsSourceRule takes the address as raw network-order bytes, 4 for IPv4 and 16 for IPv6. So
  // fd00:0:0::9/128 matches fd00::9 although the text differs.
  uint8_t V4[4], V6[16];
  ASSERT_EQ(inet_pton(AF_INET, "10.9.0.1", V4), 1);
  ASSERT_EQ(inet_pton(AF_INET6, "fd00::9", V6), 1);
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Line);
    TPolicyRule Rule;
    EXPECT_EQ(ReadRuleLine(C.Line, C.Family, "tun0", 200, Rule), C.Read);
    // Rule is looked at only in rows that expect a successful read, so what a rejected line leaves
    // in it does not matter.
    EXPECT_EQ(C.Read && IsSourceRule(Rule, C.Family, C.Family == AF_INET ? V4 : V6, 200), C.Found);
  }
}

// Uses EXPECT_TRUE because the ASSERT macros of GoogleTest cannot be used in a function that
// returns a value.
TIPv4orV6Address Address(const char* Text)
{
  TIPv4orV6Address Result{};
  EXPECT_TRUE(StrToAddress(Text, Result)) << Text;
  return Result;
}

TEST(PolicyRuleListing, TheRuleIsLookedUpInTheFamilysListing)
{
  TFakeCommandRunner Runner;
  // The same text answers both the -4 and the -6 query. The IPv6 lookup therefore meets an IPv4
  // line before its own and has to pass over it instead of giving up. The first tun0 line also
  // ends in a space, which must not spoil the match.
  const std::string Listing = "0:\tfrom all lookup local\n"
                              "32765:\tfrom 172.23.0.1 lookup tun0 \n"
                              "32765:\tfrom fd17:23::1 lookup tun0\n"
                              "32766:\tfrom all lookup main\n";
  Runner.SetOutput(Listing);
  EXPECT_TRUE(ListsSourceRule(Address("172.23.0.1"), 200, "tun0"));
  EXPECT_TRUE(ListsSourceRule(Address("fd17:23::1"), 200, "tun0"));
  EXPECT_FALSE(ListsSourceRule(Address("172.23.0.5"), 200, "tun0"));
  EXPECT_FALSE(ListsSourceRule(Address("172.23.0.1"), 201, "tun1"));
  // Each lookup runs one command of its own, with the option chosen by the address family, so only
  // the second one asks with -6.
  const std::vector<std::vector<std::string>> Asked = {
      {"/sbin/ip", "-4", "rule", "show"},
      {"/sbin/ip", "-6", "rule", "show"},
      {"/sbin/ip", "-4", "rule", "show"},
      {"/sbin/ip", "-4", "rule", "show"},
  };
  EXPECT_EQ(Runner.ArgvCommands(), Asked);
  // A listing that failed finds nothing, whatever it printed.
  Runner.SetStatus(TFakeCommandRunner::ExitStatus(1));
  EXPECT_FALSE(ListsSourceRule(Address("172.23.0.1"), 200, "tun0"));
  // The output set above still lists the rule, so only the status can turn the answer to false.
  Runner.SetStatus(-1);
  EXPECT_FALSE(ListsSourceRule(Address("172.23.0.1"), 200, "tun0"));
}

} // namespace
} // namespace corvalin::test
