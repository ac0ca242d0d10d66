// QoS traffic rules: setters, the rule limit, the protocol table and the
// compiler's records and skip cases with their log lines.
#include "tests/support/capturelog.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace corvalin::test
{

namespace
{

// Gives each test its own classes, rules and compiled table. The order in which the classes are
// added fixes their identifiers, which the tests use as plain numbers: "Default" is 2, "voice" is
// 3 and "bulk" is 4.
struct TRuleSet
{
  TRuleSet()
  {
    Classes.AddNewItem("Default", true);
    Classes.AddNewItem("voice", true);
    Classes.AddNewItem("bulk", true);
  }
  // Adds a rule and sets its target by class name. A name without a class is accepted too, which
  // is how the tests get a rule without a valid target.
  TTrafficRuleCollectionItem& Rule(const std::string& Name, const char* Target = "voice")
  {
    auto* Item = static_cast<TTrafficRuleCollectionItem*>(Rules.AddNewItem(Name, true));
    EXPECT_NE(Item, nullptr) << Name;
    Item->GetTargetClass()->SetText(Target);
    return *Item;
  }
  // Returns the number of records written, or -1 when the rules are locked by another thread and
  // the table is left as it was.
  int32_t Compile() { return Rules.CompileRules(Table); }

  // The classes must be declared before the rules, because members are built in this order and the
  // rules are constructed with a reference to them.
  TTunnelTrafficClassCollection Classes{nullptr};
  TTrafficRuleCollection Rules{Classes};
  TCompiledTrafficRules Table;
};

} // namespace

// The expected values are the protocol numbers of the IP header, such as 6 for TCP and 17 for UDP.
// cpIgnore gives 0, and so does the raw value 19 passed at the end.
TEST(TrafficRules, ProtocolKindsMapToTheirIPProtocolNumbers)
{
  const std::pair<TClassifyIPProtocol, int> Table[] = {
      {cpIgnore, 0}, {cpTCP, 6},    {cpUDP, 17}, {cpICMP, 1}, {cpIGMP, 2},   {cpEGP, 8},   {cpIGP, 9},
      {cpRSVP, 46},  {cpGRE, 47},   {cpESP, 50}, {cpAH, 51},  {cpEIGRP, 88}, {cpOSPF, 89}, {cpVRRP, 112},
      {cpL2TP, 115}, {cpSCTP, 132}, {cpFC, 133}, {cpIPIP, 4}, {cpIPV6, 41},
  };
  for (auto [Kind, Number] : Table)
    EXPECT_EQ(IPProtocolKindToNumber(Kind), Number) << EnumDescriptorOf(Kind).Name(Kind);
  EXPECT_EQ(IPProtocolKindToNumber(19), 0);
}

// A refused value leaves the earlier one in place. The bad inputs are a prefix length of 99, which
// no IPv4 network can have, text that is no address, a port range that runs backwards, a port
// above 65535 and a TOS that doesn't fit in a byte.
TEST(TrafficRules, SettersKeepTheOldValueOnBadInput)
{
  TRuleSet S;
  auto& R = S.Rule("r");
  EXPECT_TRUE(IsZeroAddress(R.IPRange().Network));
  R.SetIPRange("10.1.0.0/16");
  R.SetIPRange("10.1.0.0/99");
  R.SetIPRange("not an address");
  EXPECT_EQ(R.GetIPRange(), "10.1.0.0/16");
  R.SetPortRange("1000 - 2000");
  R.SetPortRange("2000-1000");
  R.SetPortRange("70000");
  EXPECT_EQ(R.PortRange().FirstPort, 1000);
  EXPECT_EQ(R.PortRange().LastPort, 2000);
  R.SetTOS(300);
  // The 300 is refused and not clamped, or this would read 255.
  EXPECT_EQ(R.GetTOS(), 0u);
  R.SetTOS(200);
  EXPECT_EQ(R.GetTOS(), 200u);
  R.SetName("");
  EXPECT_EQ(R.GetName(), "r");
  // A name that matches no class stays as text; it compiles to no class.
  R.GetTargetClass()->SetText("gone");
  EXPECT_EQ(R.GetTargetClassText(), "gone");
  // The default class takes only class names, and falls back to "Default".
  S.Rules.SetDefaultClassText("bulk");
  EXPECT_EQ(S.Rules.GetDefaultClassText(), "bulk");
  // Unlike a rule's target, an unknown name is not kept here. The earlier choice "bulk" is lost as
  // well, and the text becomes "Default".
  S.Rules.SetDefaultClassText("nosuchclass");
  EXPECT_EQ(S.Rules.GetDefaultClassText(), "Default");
}

TEST(TrafficRules, RetargetingCountsAsAChangeOfTheClasses)
{
  TRuleSet S;
  auto& R = S.Rule("r");
  // Read only after the rule exists, since creating it through the helper already sets a target
  // and could move the count.
  const int32_t Before = S.Classes.GetChangeCount();
  R.GetTargetClass()->SetText("bulk");
  EXPECT_GT(S.Classes.GetChangeCount(), Before);
}

TEST(TrafficRules, CompiledRecordsCarryEveryCriterion)
{
  TRuleSet S;
  auto& R = S.Rule("sip", "voice");
  R.SetIPProtocolKind(cpUDP);
  R.SetIPAddressKind(caSourceOrDestination);
  R.SetIPRange("192.168.7.0/24");
  R.SetTCPUDPPortKind(coDestination);
  R.SetPortRange("5060-5061");
  R.SetTOSKind(ctEqual);
  R.SetTOS(200);
  R.SetVLANId(12);
  auto& V6 = S.Rule("v6", "bulk");
  V6.SetIPAddressKind(caSource);
  V6.SetIPRange("2001:db8::/32");
  S.Rules.SetDefaultClassText("bulk");

  ASSERT_EQ(S.Compile(), 2);
  // "bulk" was the third class added, so its identifier is 4.
  EXPECT_EQ(S.Table.DefaultClassID, 4);
  const TRuleMatchRecord& E = S.Table.Entries[0];
  EXPECT_EQ(E.ResultID, 3);
  EXPECT_EQ(E.IPAddressKind, caSourceOrDestination);
  EXPECT_EQ(E.AddressFamily, 4);
  EXPECT_EQ(E.IPProtocolKind, cpUDP);
  EXPECT_EQ(E.SizeKind, 0);
  EXPECT_EQ(E.TCPUDPPortKind, coDestination);
  EXPECT_EQ(AddressToStr(E.NetworkAddress), "192.168.7.0");
  EXPECT_EQ(AddressToStr(E.NetworkMask), "255.255.255.0");
  EXPECT_EQ(E.FirstPort, 5060);
  EXPECT_EQ(E.LastPort, 5061);
  EXPECT_EQ(E.TOSKind, ctEqual);
  EXPECT_EQ(E.TOS, 200);
  EXPECT_EQ(E.VLANId, 12u);
  EXPECT_EQ(S.Table.Entries[1].ResultID, 4);
  EXPECT_EQ(S.Table.Entries[1].AddressFamily, 6);
}

// An empty range has a different effect on each address kind. Every kind that involves the
// destination drops the rule silently, even when a protocol is set as in "either-empty", while a
// source rule is still compiled. Rules that would match everything or have no valid target are
// dropped with one log line each.
TEST(TrafficRules, CompilerSkipsRulesThatCannotMatchOrMatchEverything)
{
  struct TCase
  {
    const char* Name;
    TClassifyIPAddress AddressKind;
    const char* Range;
    TClassifyIPProtocol Protocol;
    const char* Target;
    bool Compiled;
    TLogSeverity Severity; // of the one line logged, when Logged
    const char* Line;
  };
  // "untargeted" sets a protocol so that it can't be taken for a rule that matches everything, and
  // only the missing class is left as a reason to skip it.
  const TCase Cases[] = {
      {"dst-empty", caDestination, "", cpIgnore, "voice", false, lsDebug, nullptr},
      {"either-empty", caSourceOrDestination, "", cpTCP, "voice", false, lsDebug, nullptr},
      {"both-empty", caSourceAndDestination, "", cpIgnore, "voice", false, lsDebug, nullptr},
      {"src-empty", caSource, "", cpIgnore, "voice", true, lsDebug, nullptr},
      {"everything", caIgnore, "", cpIgnore, "voice", false, lsError,
       "A QoS rule with the name everything has set all options set to [i]Ignore[/i] and would therefore "
       "match everything. This rule is ignored."},
      {"untargeted", caIgnore, "", cpTCP, "gone", false, lsNotice,
       "The QoS rule with the name untargeted does not have a target QoS class set and is therefore "
       "ignored."},
      {"tcp", caIgnore, "", cpTCP, "voice", true, lsDebug, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    // A new set for each case keeps the result at 0 or 1 and prevents rules of earlier cases from
    // adding log lines.
    TRuleSet S;
    auto& R = S.Rule(Case.Name, Case.Target);
    R.SetIPAddressKind(Case.AddressKind);
    R.SetIPRange(Case.Range);
    R.SetIPProtocolKind(Case.Protocol);
    TCaptureLog Log;
    EXPECT_EQ(S.Compile(), Case.Compiled ? 1 : 0) << Case.Name;
    if (Case.Line == nullptr)
    {
      EXPECT_TRUE(Log.Entries().empty()) << Case.Name;
      continue;
    }
    ASSERT_EQ(Log.Entries().size(), 1u) << Case.Name;
    EXPECT_EQ(Log.Entries()[0].first, Case.Severity) << Case.Name;
    EXPECT_EQ(Log.Entries()[0].second, Case.Line);
  }
  // The source rule with the empty range compiles with a zero network.
  TRuleSet S;
  S.Rule("src").SetIPAddressKind(caSource);
  ASSERT_EQ(S.Compile(), 1);
  // With no address to take the family from, the record says IPv4.
  EXPECT_EQ(S.Table.Entries[0].AddressFamily, 4);
  EXPECT_TRUE(IsZeroAddress(S.Table.Entries[0].NetworkAddress));
}

// Skipped rules leave no gap in the table. After "voice" is deleted, the second rule moves from
// index 1 to index 0, and its result is still 4 because deleting a class doesn't renumber the
// others.
TEST(TrafficRules, RuleOfADeletedClassLeavesItsPlaceToTheNext)
{
  TRuleSet S;
  S.Rule("first", "voice").SetIPProtocolKind(cpUDP);
  S.Rule("second", "bulk").SetIPProtocolKind(cpTCP);
  ASSERT_EQ(S.Compile(), 2);
  S.Classes.DeleteItem("voice", true);
  TCaptureLog Log;
  ASSERT_EQ(S.Compile(), 1);
  EXPECT_EQ(S.Table.Entries[0].ResultID, 4);
  EXPECT_EQ(S.Table.Entries[0].IPProtocolKind, cpTCP);
  EXPECT_TRUE(Log.Contains("The QoS rule with the name first does not have a target QoS class set"));
}

TEST(TrafficRules, DefaultClassFallsBackToTheFirstClass)
{
  TRuleSet S;
  S.Classes.DeleteItem("Default", true);
  // Without any rules the count is 0, but the default class is still worked out and written to the
  // table.
  ASSERT_EQ(S.Compile(), 0);
  EXPECT_EQ(S.Table.DefaultClassID, 3); // "voice", now the first class

  TTunnelTrafficClassCollection NoClasses(nullptr);
  TTrafficRuleCollection Rules(NoClasses);
  TCompiledTrafficRules Table;
  // An arbitrary value that must be overwritten: with no classes at all the compiler writes -1 and
  // doesn't leave the old identifier standing.
  Table.DefaultClassID = 77;
  EXPECT_EQ(Rules.CompileRules(Table), 0);
  EXPECT_EQ(Table.DefaultClassID, -1);
}

TEST(TrafficRules, TheCompiledTableGrowsWithTheRulesUpToTheLimit)
{
  TRuleSet S;
  S.Rule("a", "voice").SetIPProtocolKind(cpUDP);
  ASSERT_EQ(S.Compile(), 1);
  EXPECT_EQ(S.Table.Capacity, TCompiledTrafficRules::SmallestCapacity) << "a small table for a few rules";
  // Many more rules: every one compiled, the last one too.
  for (int i = 0; i < 100; ++i)
    S.Rule("b" + std::to_string(i), i == 99 ? "bulk" : "voice").SetIPProtocolKind(cpTCP);
  ASSERT_EQ(S.Compile(), 101);
  EXPECT_GE(S.Table.Capacity, 101);
  EXPECT_EQ(S.Table.Count, 101);
  EXPECT_EQ(S.Table.Entries[100].ResultID, S.Classes.ClassIDByName("bulk"));
  EXPECT_EQ(S.Table.Entries[100].IPProtocolKind, cpTCP);
  // There are 101 rules by now, so counting from 101 brings the total to exactly MaxTrafficRules.
  // At that size the capacity equals the limit and doesn't grow past it.
  for (int i = 101; i < MaxTrafficRules; ++i)
    S.Rule("c" + std::to_string(i), "voice").SetIPProtocolKind(cpUDP);
  ASSERT_EQ(S.Compile(), MaxTrafficRules);
  EXPECT_EQ(S.Table.Capacity, MaxTrafficRules);
  EXPECT_EQ(S.Table.Entries[MaxTrafficRules - 1].IPProtocolKind, cpUDP);
}

TEST(TrafficRules, AtMost4096Rules)
{
  TRuleSet S;
  for (int i = 0; i < MaxTrafficRules; ++i)
    ASSERT_NE(S.Rules.AddNewItem("r" + std::to_string(i), true), nullptr) << i;
  // Starts after the accepted rules, so the one entry expected below belongs to the refused rule.
  TCaptureLog Log;
  EXPECT_EQ(S.Rules.AddNewItem("r4096", true), nullptr);
  EXPECT_EQ(S.Rules.Count(), MaxTrafficRules);
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsError);
  EXPECT_EQ(Log.Entries()[0].second, "Maximum number of traffic rules (4096) reached, not creating rule");
}

// When another thread holds the rules' lock, compiling gives up at once with -1 and leaves the
// table unchanged, so the previous rules remain usable. The caller has to try again later.
TEST(TrafficRules, CompilingNeverWaitsForTheConfiguration)
{
  TRuleSet S;
  S.Rule("tcp").SetIPProtocolKind(cpTCP);
  std::atomic<bool> Locked{false};
  std::atomic<bool> Release{false};
  std::thread Editor(
      [&]
      {
        S.Rules.Lock();
        Locked = true;
        while (!Release)
          std::this_thread::yield();
        S.Rules.Unlock();
      });
  // Waits until the editor really holds the lock, as otherwise Compile could run first and
  // succeed.
  while (!Locked)
    std::this_thread::yield();
  S.Table.DefaultClassID = 55;
  // Release is set only after this call, so a Compile that waited for the lock would hang the
  // test.
  EXPECT_EQ(S.Compile(), -1);
  EXPECT_EQ(S.Table.DefaultClassID, 55);
  Release = true;
  // The join ensures that the lock is free again before the second attempt, which must then
  // compile the one rule.
  Editor.join();
  EXPECT_EQ(S.Compile(), 1);
}

// The two rules belong to separate sets with their own class collections, so the target is
// compared by its name.
TEST(TrafficRules, AssignCopiesEveryCriterionAndTheTarget)
{
  TRuleSet From;
  auto& Source = From.Rule("ssh", "bulk");
  Source.SetIPProtocolKind(cpTCP);
  Source.SetIPAddressKind(caDestination);
  Source.SetIPRange("10.0.0.0/8");
  Source.SetTCPUDPPortKind(coSourceOrDestination);
  Source.SetPortRange("22");
  Source.SetSizeKind(3);
  Source.SetSizeValue(1200);
  Source.SetTOSKind(ctNotEqual);
  Source.SetTOS(46);
  Source.SetVLANId(7);
  TRuleSet To;
  // The copy starts with another name and another target, so both must really be replaced by
  // Assign.
  auto& Copy = To.Rule("x", "Default");
  Copy.Assign(Source);
  EXPECT_EQ(Copy.GetName(), "ssh");
  EXPECT_EQ(Copy.GetIPProtocolKind(), cpTCP);
  EXPECT_EQ(Copy.GetIPAddressKind(), caDestination);
  EXPECT_EQ(Copy.GetIPRange(), "10.0.0.0/8");
  EXPECT_EQ(Copy.GetTCPUDPPortKind(), coSourceOrDestination);
  EXPECT_EQ(Copy.GetPortRange(), "22");
  EXPECT_EQ(Copy.GetSizeKind(), 3);
  EXPECT_EQ(Copy.GetSizeValue(), 1200u);
  EXPECT_EQ(Copy.GetTOSKind(), ctNotEqual);
  EXPECT_EQ(Copy.GetTOS(), 46u);
  EXPECT_EQ(Copy.GetVLANId(), 7u);
  EXPECT_EQ(Copy.GetTargetClassText(), "bulk");
}

} // namespace corvalin::test
