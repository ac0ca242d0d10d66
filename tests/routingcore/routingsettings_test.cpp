/*
 * Checks how routing settings become published rule records, kernel routes and compiled matches. A
 * base fixture holds a registry with three targets, a fake command runner and a settings object
 * whose rule collection has been loaded and started, so a test adds a rule, edits it and then
 * applies it to see the effect. A derived fixture subscribes a shared list client to the
 * collection, which lets a test compare the published records with the ip commands issued. The
 * last test puts the real command runner in place and reads the routes back from the kernel.
 */
#include "routingcore/routingsettings.h"

#include "appliance/routervlans.h"
#include "config/rttimanager.h"
#include "foundation/sharedlistclient.h"
#include "foundation/sharedlistmanager.h"
#include "routingcore/natsettings.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingrules.h"
#include "routingcore/tundevices.h"
#include "tests/foundation/sharedlisttesting.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

std::string Joined(const std::vector<std::string>& Argv)
{
  std::string s;
  for (size_t i = 1; i < Argv.size(); ++i)
    s += (i > 1 ? " " : "") + Argv[i];
  return s;
}

// Member order matters. Settings is built from Registry and issues route removals when it ends, so
// Log, Commands and Registry are declared before it and outlive it. Rules refers into the object
// Settings owns and must not be used after Settings.reset().
struct RoutingSettings : ::testing::Test
{
  TCaptureLog Log;
  TFakeCommandRunner Commands;
  TRouteRegistry Registry{nullptr};
  std::unique_ptr<TRoutingSettings> Settings = std::make_unique<TRoutingSettings>(Registry, nullptr);
  TRoutingRuleCollection& Rules = *Settings->GetRules();

  // The collection is still empty here, so no route is installed. Running the load and start steps
  // now means that a rule added later gets its route as soon as it is applied. The log is cleared
  // last so that tests see their own messages only.
  void SetUp() override
  {
    Registry.RegisterTarget("Branch1", tkVPNTunnel);
    Registry.RegisterTarget("Branch2", tkVPNTunnel);
    Registry.RegisterTarget("Modem", tkWANModule);
    Rules.Loaded();
    Rules.ApplyRoutingRules(Settings->GetTransferNetwork(), Settings->GetV6TransferNetwork());
    Log.Clear();
  }

  // Adds and fills a rule but does not apply it: no record or route appears until the caller uses
  // SetApplySettings(true). The new item is dereferenced at once, so the collection must have room
  // for it.
  TRoutingRuleCollectionItem& Rule(const char* Name, const char* Range, const char* Target)
  {
    auto& r = *static_cast<TRoutingRuleCollectionItem*>(Rules.AddNewItem(Name, true));
    r.SetIPRange(Range);
    r.GetTargetInterface()->SetText(Target);
    return r;
  }
  // Returns the commands recorded since the fixture was built, oldest first. Nothing clears them
  // between steps, so tests look at back() for the latest one or compare sizes.
  std::vector<std::string> IpCommands() const
  {
    std::vector<std::string> out;
    for (const auto& argv : Commands.ArgvCommands())
      out.push_back(Joined(argv));
    return out;
  }
};

TEST_F(RoutingSettings, FreshDefaultsAndTheXMLElement)
{
  EXPECT_EQ(Settings->GetTransferNetwork(), "172.23.0.0/16");
  // The setting keeps its text as given, with the leading zero in 0d85. The ip commands further
  // down show d85 because the address is printed anew there.
  EXPECT_EQ(Settings->GetV6TransferNetwork(), "fdae:b02f:ccb6:0d85:7369:6a87:fa62:0/112");
  TRTTIManager view;
  view.SetTagName("ROUTING"); // its property name in the configuration root
  view.SetRTTIObject(Settings.get());
  const std::string xml = view.GetXML();
  EXPECT_EQ(xml.rfind("<ROUTING>", 0), 0u) << xml;
  // Each search starts where the previous child was found, so a child that comes too early in the
  // text fails. A missing child leaves the position alone, and the rest are still checked.
  size_t at = 0;
  for (const char* child :
       {"<RULES", "<NATRULES", "<PORTFORWARDINGRULES", "<VLANS",
        "<TRANSFERNETWORK>172.23.0.0/16</TRANSFERNETWORK>",
        "<V6TRANSFERNETWORK>fdae:b02f:ccb6:0d85:7369:6a87:fa62:0/112</V6TRANSFERNETWORK>"})
  {
    const size_t found = xml.find(child, at);
    EXPECT_NE(found, std::string::npos) << child << " in order in " << xml;
    if (found != std::string::npos)
      at = found;
  }
}

TEST_F(RoutingSettings, TransferNetworks)
{
  struct TCase
  {
    bool V6;
    const char* Text;
    const char* Expected;
  } cases[] = {
      {false, "10.99.0.0/24", "10.99.0.0/24"},
      {false, "10.99.0.0/25", "10.99.0.0/24"},
      {false, "10.0.0.0/8", "10.0.0.0/8"},
      {false, "10.99.0.1/24", "10.0.0.0/8"},
      {false, "", "10.0.0.0/8"},
      {false, "fd00::/64", "10.0.0.0/8"},
      {true, "10.1.0.0/16", TRoutingSettings::DefaultV6TransferNetwork},
      {true, "fd00::/121", TRoutingSettings::DefaultV6TransferNetwork},
      {true, "", TRoutingSettings::DefaultV6TransferNetwork},
      {true, "fd00:1::/120", "fd00:1::/120"},
  };
  for (const TCase& c : cases)
  {
    const int32_t before = Settings->GetChangeCount();
    if (c.V6)
      Settings->SetV6TransferNetwork(c.Text);
    else
      Settings->SetTransferNetwork(c.Text);
    EXPECT_EQ(c.V6 ? Settings->GetV6TransferNetwork() : Settings->GetTransferNetwork(), c.Expected) << c.Text;
    EXPECT_GT(Settings->GetChangeCount(), before) << c.Text << ": a refusal counts as a change too";
  }
}

TEST_F(RoutingSettings, XMLRoundTripKeepsEveryChild)
{
  Settings->SetTransferNetwork("10.77.0.0/16");
  ASSERT_NE(Settings->GetVLANs()->AddNewItem("12", true), nullptr);
  auto* masq = static_cast<TRouterNATSettings*>(Settings->GetNATRules()->AddNewItem("office", true));
  masq->SetNetwork("10.1.0.0/16");
  masq->SetMaskIP("198.51.100.1");
  // Refers by name to the VLAN added above. The copy has to turn the same text back into the
  // number 12, which is checked through SegmentationID below.
  masq->GetTunnelSegmentationID()->SetText("12");
  auto* fwd = static_cast<TRouterPortForwardingSettings*>(
      Settings->GetPortforwardingRules()->AddNewItem("web", true));
  fwd->SetDestinationIP("198.51.100.1");
  fwd->SetDestinationPort(8080);
  fwd->SetNewIP("10.1.0.5");
  fwd->SetNewPort(80);
  fwd->SetProtocol(cpUDP);
  Rule("branch", "10.1.0.0/16", "Branch1");
  TRTTIManager view;
  view.SetRTTIObject(Settings.get());
  const std::string xml = view.GetXML();

  TRoutingSettings copy(Registry, nullptr);
  TRTTIManager copyView;
  copyView.SetRTTIObject(&copy);
  // SetXML is given the content without the enclosing element. For <X>abc</X>, open is 2 and close
  // is 6, so the substring starts at 3, is 3 long and yields abc.
  const size_t open = xml.find('>');
  const size_t close = xml.rfind("</");
  copyView.SetXML(xml.substr(open + 1, close - open - 1));
  // Equal text proves that nothing written was lost on loading. It could not reveal a property
  // that is missing from both texts, so the getters below check values one by one.
  EXPECT_EQ(copyView.GetXML(), xml);
  EXPECT_EQ(copy.GetTransferNetwork(), "10.77.0.0/16");
  ASSERT_EQ(copy.GetNATRules()->Count(), 1);
  auto* loaded = copy.GetNATRules()->Items(0);
  EXPECT_EQ(loaded->GetMaskIP(), "198.51.100.1");
  EXPECT_EQ(loaded->SegmentationID(), 12u);
  ASSERT_EQ(copy.GetPortforwardingRules()->Count(), 1);
  EXPECT_EQ(copy.GetPortforwardingRules()->Items(0)->GetProtocol(), cpUDP);
  EXPECT_EQ(copy.GetPortforwardingRules()->Items(0)->GetNewPort(), 80);
  ASSERT_EQ(copy.GetRules()->Count(), 1);
  EXPECT_EQ(copy.GetRules()->Items(0)->GetTargetInterfaceText(), "Branch1");
}

// The records on "RoutingRules" as the routing core would receive them.
struct RoutingRules : RoutingSettings
{
  std::unique_ptr<TSharedListClient> Core;
  // The base set-up comes first, then the client subscribes, so the client is in place before a
  // test adds its first rule.
  void SetUp() override
  {
    RoutingSettings::SetUp();
    Core = std::make_unique<TSharedListClient>(&Rules.ListManager(), false);
    SubscribeNow(Rules.ListManager(), *Core);
  }
  // One test calls this itself before destroying the settings, and the framework calls it again
  // afterwards. The null check makes the second call do nothing, which also keeps it from touching
  // Rules once that reference is dead.
  void TearDown() override
  {
    if (Core == nullptr)
      return;
    UnsubscribeNow(Rules.ListManager(), *Core);
    Core.reset();
  }
  // Moves pending changes across before reading them: the manager handles its requests first, then
  // the client takes in what arrived. In the other order the client would read a state that is one
  // step old.
  std::vector<std::string> Published()
  {
    Rules.ListManager().ProcessRequests();
    Core->ProcessIncoming();
    std::vector<std::string> out;
    for (int32_t i = 0; i < Core->GetCount(); ++i)
    {
      const auto* r = static_cast<const TRuleMatchRecord*>(Core->GetItem(i));
      // The record carries a target ID, which the registry turns back into a name. Distribute
      // holds -1 when the rule is to be distributed, so the suffix is added for that value alone.
      out.push_back(AddressToStr(r->NetworkAddress) + "->" + Registry.GetTargetName(r->ResultID) +
                    (r->Distribute == -1 ? " distributed" : ""));
    }
    return out;
  }
};

TEST_F(RoutingRules, OnlyUsableRulesArePublishedAndWithdrawnWhenTheyStopBeing)
{
  // Three rules that cannot be used: no range, a range covering every address, and a target the
  // registry does not know. Applying them must give neither a record nor a route, so the fourth
  // rule alone shows up in both lists.
  auto& empty = Rule("empty", "", "Branch1");
  auto& anyNet = Rule("any", "0.0.0.0/0", "Branch1");
  auto& ghost = Rule("ghost", "10.5.0.0/16", "NoSuchTunnel");
  auto& good = Rule("good", "10.1.0.0/16", "Branch1");
  good.SetDistribute(true);
  for (auto* r : {&empty, &anyNet, &ghost, &good})
    r->SetApplySettings(true);
  EXPECT_EQ(Published(), std::vector<std::string>{"10.1.0.0->Branch1 distributed"});
  EXPECT_EQ(IpCommands(), std::vector<std::string>{"route add 10.1.0.0/16 via 172.23.0.2 dev tun0"});
  EXPECT_TRUE(Log.Contains("[WAN] Adding route: 10.1.0.0/16 to 172.23.0.2"));

  good.GetTargetInterface()->SetText("Branch2");
  good.SetApplySettings(true); // replaced, route already there
  EXPECT_EQ(Published(), std::vector<std::string>{"10.1.0.0->Branch2 distributed"});
  // Branch1 and Branch2 are both reached through tun0, so a new target changes the record but
  // needs no further ip command.
  EXPECT_EQ(IpCommands().size(), 1u);

  Registry.UnregisterTarget("Branch2");
  good.SetApplySettings(true);
  EXPECT_TRUE(Published().empty());
  // A record ID of 0 marks a rule that has nothing published.
  EXPECT_EQ(good.PublishedRecordID, 0u);
}

TEST_F(RoutingRules, OneKernelRoutePerNetworkAndRangeChangesTakeItAway)
{
  // Both rules cover the same network with different targets. They get a record each but share one
  // kernel route, so applying the second issues no command.
  auto& a = Rule("a", "10.1.0.0/16", "Branch1");
  auto& b = Rule("b", "10.1.0.0/16", "Branch2");
  a.SetApplySettings(true);
  b.SetApplySettings(true);
  EXPECT_EQ(IpCommands(), std::vector<std::string>{"route add 10.1.0.0/16 via 172.23.0.2 dev tun0"});
  Rules.DeleteItem("b", true);
  // The route goes although rule a still uses the network.
  EXPECT_EQ(IpCommands().back(), "route del 10.1.0.0/16");
  EXPECT_TRUE(Log.Contains("[WAN] Removing route: 10.1.0.0/16 to 172.23.0.2"));
  EXPECT_EQ(Published(), std::vector<std::string>{"10.1.0.0->Branch1"});

  // Applying the remaining rule again brings back the route that the deletion took away.
  a.SetApplySettings(true);
  EXPECT_EQ(IpCommands().back(), "route add 10.1.0.0/16 via 172.23.0.2 dev tun0");
  // The same removal message was logged when rule b was deleted. Without clearing it, the check
  // below would pass on the old line.
  Log.Clear();
  // Changing the range removes the old route at once, without waiting for an apply. The route for
  // the new range comes only with the next apply.
  a.SetIPRange("10.2.0.0/16");
  EXPECT_EQ(IpCommands().back(), "route del 10.1.0.0/16");
  EXPECT_TRUE(Log.Contains("[WAN] Removing route: 10.1.0.0/16 to 172.23.0.2"));
  // The record keeps the old range until the next apply.
  EXPECT_EQ(Published(), std::vector<std::string>{"10.1.0.0->Branch1"});
  a.SetApplySettings(true);
  EXPECT_EQ(IpCommands().back(), "route add 10.2.0.0/16 via 172.23.0.2 dev tun0");
  EXPECT_EQ(Published(), std::vector<std::string>{"10.2.0.0->Branch1"});

  auto& v6 = Rule("v6", "fd00:5::/64", "Branch1");
  v6.SetApplySettings(true);
  EXPECT_EQ(IpCommands().back(), "-6 route add fd00:5::/64 via fdae:b02f:ccb6:d85:7369:6a87:fa62:2 dev tun0");
  auto& source = Rule("source", "10.9.0.0/16", "Branch1");
  source.SetIPAddressKind(caSource);
  const size_t count = IpCommands().size();
  source.SetApplySettings(true);
  EXPECT_EQ(IpCommands().size(), count); // a source rule has no kernel route
}

TEST_F(RoutingRules, LoadListsTheRoutesAndTheStartInstallsThem)
{
  // A second settings object with rules of its own, while the fixture's collection stays empty.
  // The commands recorded here therefore come from this object alone.
  TRoutingSettings loaded(Registry, nullptr);
  TRoutingRuleCollection& rules = *loaded.GetRules();
  int n = 0;
  for (const char* range : {"10.1.0.0/16", "10.2.0.0/16", "fd00:7::/64"})
  {
    auto& r = *static_cast<TRoutingRuleCollectionItem*>(rules.AddNewItem("rule" + std::to_string(++n), true));
    r.SetIPRange(range);
    r.GetTargetInterface()->SetText("Branch1");
  }
  rules.Loaded();
  EXPECT_TRUE(IpCommands().empty());
  loaded.SetTransferNetwork("10.99.0.0/24");
  rules.ApplyRoutingRules(loaded.GetTransferNetwork(), loaded.GetV6TransferNetwork());
  EXPECT_TRUE(Log.Contains("Applying routing rules"));
  EXPECT_EQ(IpCommands(), (std::vector<std::string>{
                              "route add 10.1.0.0/16 via 10.99.0.2 dev tun0",
                              "route add 10.2.0.0/16 via 10.99.0.2 dev tun0",
                              "-6 route add fd00:7::/64 via fdae:b02f:ccb6:d85:7369:6a87:fa62:2 dev tun0",
                          }));
}

TEST_F(RoutingRules, TheEndOfTheCollectionRemovesItsRoutes)
{
  Rule("a", "10.1.0.0/16", "Branch1").SetApplySettings(true);
  // The client must leave the list manager before the settings that hold it are destroyed. After
  // the reset below only Log and Commands may be used, not Rules.
  TearDown();
  Settings.reset();
  EXPECT_EQ(IpCommands().back(), "route del 10.1.0.0/16");
  EXPECT_TRUE(Log.Contains("[WAN] Removing route: 10.1.0.0/16 to 172.23.0.2"));
}

// The routing core's compiled rules follow what was applied, not the edits
// since, and every change the decision must see moves the change count.
TEST_F(RoutingRules, CompiledRulesFollowTheAppliedRecords)
{
  std::vector<TRoutingRuleMatch> compiled;
  int32_t seen = Rules.RuleChanges();
  ASSERT_TRUE(Rules.CompileRoutingRules(compiled));
  EXPECT_TRUE(compiled.empty());

  auto& node = Rule("node", "10.1.0.0/16", "Branch1");
  auto& ghost = Rule("ghost", "10.5.0.0/16", "NoSuchTunnel");
  auto& web = Rule("web", "10.2.0.0/16", "Branch2");
  web.SetIPProtocolKind(cpTCP);
  web.SetTCPUDPPortKind(coDestination);
  web.SetPortRange("80-443");
  for (auto* r : {&node, &ghost, &web})
    r->SetApplySettings(true);
  EXPECT_NE(Rules.RuleChanges(), seen);
  // Taken anew after each step, so that every comparison covers just the change made since.
  seen = Rules.RuleChanges();
  ASSERT_TRUE(Rules.CompileRoutingRules(compiled));
  // Three rules were applied but the one with the unknown target is left out. The others keep
  // their order in the collection, so index 0 is node and index 1 is web.
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0].Target, Registry.GetTargetID("Branch1"));
  EXPECT_EQ(AddressToStr(compiled[0].Network), "10.1.0.0");
  EXPECT_EQ(AddressToStr(compiled[0].Mask), "255.255.0.0");
  EXPECT_EQ(compiled[0].AddressKind, rulekind::AddressDestination);
  EXPECT_EQ(compiled[0].AddressFamily, 4);
  EXPECT_EQ(compiled[1].Target, Registry.GetTargetID("Branch2"));
  EXPECT_EQ(IPProtocolKindToNumber(compiled[1].ProtocolKind), 6);
  EXPECT_EQ(compiled[1].PortKind, rulekind::PortDestination);
  // The text 80-443 is split into its two ends, and 6 above is the IP protocol number of TCP.
  EXPECT_EQ(compiled[1].PortLow, 80);
  EXPECT_EQ(compiled[1].PortHigh, 443);

  // An edit not yet applied leaves the compiled form as it was.
  node.SetIPRange("10.3.0.0/16");
  ASSERT_TRUE(Rules.CompileRoutingRules(compiled));
  EXPECT_EQ(AddressToStr(compiled[0].Network), "10.1.0.0");
  node.SetApplySettings(true);
  EXPECT_NE(Rules.RuleChanges(), seen);
  seen = Rules.RuleChanges();
  ASSERT_TRUE(Rules.CompileRoutingRules(compiled));
  EXPECT_EQ(AddressToStr(compiled[0].Network), "10.3.0.0");

  // A deletion needs no apply to take effect. The size of 1 below also shows that compiling
  // replaces the contents of the vector passed in and does not append to them.
  Rules.DeleteItem("node", true);
  EXPECT_NE(Rules.RuleChanges(), seen);
  seen = Rules.RuleChanges();
  ASSERT_TRUE(Rules.CompileRoutingRules(compiled));
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].Target, Registry.GetTargetID("Branch2"));

  // This belongs to the collection, not to a rule, and no record changes with it. The change count
  // has to move all the same.
  Rules.SetAllowRouteBack(true);
  EXPECT_NE(Rules.RuleChanges(), seen);
}

TEST_F(RoutingRules, DefaultTarget)
{
  struct TCase
  {
    const char* Text;
    const char* Target;
    bool Warning;
  } cases[] = {{"LAN", "LAN", false}, {"", "LAN", false}, {"Branch1", "Branch1", false}};
  for (const TCase& c : cases)
  {
    // Contains searches everything captured so far, so a message from an earlier case must not
    // linger.
    Log.Clear();
    Rules.GetDefaultInterface()->SetText(c.Text);
    EXPECT_EQ(Registry.GetTargetName(Rules.GetDefaultTargetID()), c.Target) << c.Text;
    EXPECT_EQ(Log.Contains("is invalid"), c.Warning) << c.Text;
  }
  // A deleted tunnel falls back to the LAN with a warning.
  Rules.GetDefaultInterface()->SetText("Branch2");
  const int32_t changes = Rules.DefaultInterfaceChanges();
  Registry.UnregisterTarget("Branch2");
  Log.Clear();
  EXPECT_EQ(Rules.GetDefaultTargetID(), Registry.LANID());
  EXPECT_GE(Rules.DefaultInterfaceChanges(), changes);
}

TEST_F(RoutingRules, VPNBypassOffersWANModules)
{
  auto& r = Rule("r", "10.1.0.0/16", "Branch1");
  EXPECT_EQ(r.GetTargetInterface()->GetTargetKinds(), 1) << "tunnels only by default";
  EXPECT_EQ(Rules.GetDefaultInterface()->GetTargetKinds(), 1);
  // Must reach the rule that already exists as well as one created afterwards, and the
  // collection's default interface too.
  Rules.SetVPNBypassRouting(true);
  EXPECT_EQ(r.GetTargetInterface()->GetTargetKinds(), 5);
  EXPECT_EQ(Rule("later", "10.2.0.0/16", "Modem").GetTargetInterface()->GetTargetKinds(), 5);
  Rules.GetDefaultInterface()->SetText("Modem");
  EXPECT_EQ(Registry.GetTargetName(Rules.GetDefaultTargetID()), "Modem");
  // A new object on the same registry, with no XML loaded into it, starts with the bypass off: the
  // switch is not carried over through the registry.
  TRoutingSettings restarted(Registry, nullptr);
  EXPECT_FALSE(restarted.GetRules()->GetVPNBypassRouting());
}

TEST_F(RoutingRules, AtMost4096Rules)
{
  // The fixture adds no rules, so the loop fills the collection exactly to its limit. The next
  // AddNewItem returns null, which callers have to expect.
  for (int i = 0; i < TRoutingRuleCollection::MaxRoutingRules; ++i)
    ASSERT_NE(Rules.AddNewItem("r" + std::to_string(i), false), nullptr);
  EXPECT_EQ(Rules.AddNewItem("one too many", true), nullptr);
  EXPECT_TRUE(Log.Contains("Maximum number of routing rules (4096) reached, not creating rule"));
}

// Returns what the command writes to standard output; its exit status is dropped. The result is
// empty when there is no output and also when the shell cannot be started. Lines longer than the
// buffer arrive in pieces and are joined again.
std::string KernelRoutes(const char* Command)
{
  std::string out;
  if (FILE* pipe = popen(Command, "r"))
  {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
      out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(RoutingRulesInSandbox, KernelRoutesFollowTheRules)
{
  // The test changes real kernel routes and creates a device, so both variables must be set before
  // it goes any further.
  if (getenv("SANDBOX_STATE") == nullptr || getenv("CORVALIN_SANDBOX_ROUTES") == nullptr)
    GTEST_SKIP() << "runs only in the sandbox";
  TSystemCommandRunner realRunner;
  // Puts the real runner in place for as long as the guard lives. It is declared before the
  // settings, so the routes removed by their destructor still go through it.
  TPublishGuard<TSystemCommandRunner> realCommands(ProcessCommandRunner(), &realRunner);
  TCaptureLog log;
  TTunDevices tuns;
  tuns.CreateTunDevice("172.23.0.0/17", "fdae:b02f:ccb6:d85:7369:6a87:fa62:0/113");
  ASSERT_TRUE(tuns.DataPlaneReady());
  // The kernel refuses a route through a device that is down, so this has to come before the first
  // rule is started.
  KernelRoutes("ip link set tun0 up");
  TRouteRegistry registry(nullptr);
  registry.RegisterTarget("Branch1", tkVPNTunnel);
  {
    TRoutingSettings settings(registry, nullptr);
    TRoutingRuleCollection& rules = *settings.GetRules();
    // Added before the collection is loaded, so its route is installed by ApplyRoutingRules. The
    // rules added later get theirs through SetApplySettings, which covers both ways.
    auto& early = *static_cast<TRoutingRuleCollectionItem*>(rules.AddNewItem("early", true));
    early.SetIPRange("10.50.0.0/16");
    early.GetTargetInterface()->SetText("Branch1");
    rules.Loaded();
    rules.ApplyRoutingRules(settings.GetTransferNetwork(), settings.GetV6TransferNetwork());
    EXPECT_NE(KernelRoutes("ip route show").find("10.50.0.0/16 via 172.23.0.2 dev tun0"), std::string::npos)
        << KernelRoutes("ip route show");

    auto& rule = *static_cast<TRoutingRuleCollectionItem*>(rules.AddNewItem("branch", true));
    rule.SetIPRange("10.1.0.0/16");
    rule.GetTargetInterface()->SetText("Branch1");
    rule.SetApplySettings(true);
    EXPECT_NE(KernelRoutes("ip route show").find("10.1.0.0/16 via 172.23.0.2 dev tun0"), std::string::npos)
        << KernelRoutes("ip route show");
    EXPECT_TRUE(log.Contains("[WAN] Adding route: 10.1.0.0/16 to 172.23.0.2"));

    rule.SetIPRange("10.2.0.0/16");
    EXPECT_EQ(KernelRoutes("ip route show").find("10.1.0.0/16"), std::string::npos);
    EXPECT_TRUE(log.Contains("[WAN] Removing route: 10.1.0.0/16 to 172.23.0.2"));
    rule.SetApplySettings(true);
    EXPECT_NE(KernelRoutes("ip route show").find("10.2.0.0/16 via 172.23.0.2 dev tun0"), std::string::npos);

    auto& v6 = *static_cast<TRoutingRuleCollectionItem*>(rules.AddNewItem("v6", true));
    v6.SetIPRange("fd00:5::/64");
    v6.GetTargetInterface()->SetText("Branch1");
    v6.SetApplySettings(true);
    EXPECT_NE(
        KernelRoutes("ip -6 route show").find("fd00:5::/64 via fdae:b02f:ccb6:d85:7369:6a87:fa62:2 dev tun0"),
        std::string::npos)
        << KernelRoutes("ip -6 route show");

    rules.DeleteItem("branch", true);
    EXPECT_EQ(KernelRoutes("ip route show").find("10.2.0.0/16"), std::string::npos);
  }
  // The end of the settings takes the remaining routes away.
  EXPECT_EQ(KernelRoutes("ip route show").find("10.50.0.0/16"), std::string::npos);
  EXPECT_EQ(KernelRoutes("ip -6 route show").find("fd00:5::/64"), std::string::npos);
  // Closed after the checks above. Routes through a device vanish together with it, so closing it
  // sooner would hide a route that the settings had failed to remove.
  tuns.CloseTunDevice();
}

} // namespace
} // namespace corvalin::test
