// Tunnels and channels through the configurator: dotted paths, the XML text
// of the configuration and a load of that text into a new tree.
#include "config/configurator.h"
#include "tests/support/capturelog.h"
#include "tests/support/memorystorage.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/tunneltrafficcounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace corvalin::test
{

namespace
{

// A minimal configuration root that exposes the tunnel list as its one property, so that dotted
// paths can start with TUNNELLIST. It borrows the list and doesn't own it.
class TTunnelRoot : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // Built on the first call and then shared by all instances; it is static because callers
    // receive a reference to it.
    static const TPropertyTable Table = TPropertyTableBuilder<TTunnelRoot, TConfigurableObject>("TTunnelRoot")
                                            .Add("TunnelList", &TTunnelRoot::GetTunnelList)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Makes this root the owner of the list. The list keeps that link, so it has to be cut before
  // the root is destroyed while the list lives on, as ~TTree does.
  explicit TTunnelRoot(TTunnelList& List) : FList(List)
  {
    SetObjectName("Configuration");
    MetaData().AddProperty("TunnelList", "Tunnels", "Tunnels", true, uaReadWrite);
    FList.SetOwner(this);
  }
  TTunnelList* GetTunnelList() const { return &FList; }

private:
  TTunnelList& FList;
};

// One tree as the daemon holds it: list, root and configurator, loaded from
// the storage's text.
struct TTree : TTunnelFixture
{
  // Loads the storage in two passes. A load can add tunnels and channels to the tree, so Rebind
  // follows each pass and the paths of the new objects can be used once the constructor is done.
  explicit TTree(TMemoryStorage& Storage) : Root(*List), Config(&Root)
  {
    Config.SetStorage(&Storage);
    Config.Rebind();
    Config.Load(false);
    Config.Rebind();
    Config.Load(true);
    Config.Rebind();
  }
  // The list outlives the root here; its last changes must not reach it.
  ~TTree() { List->SetOwner(nullptr); }
  // Root stays declared before Config, which is given its address. Both are destroyed before the
  // base class, which holds the list.
  TTunnelRoot Root;
  TConfigurator Config;
};

} // namespace

TEST(TunnelConfiguration, TunnelsAndChannelsSurviveASaveAndALoad)
{
  // The storage is declared outside the block because it is the only thing the two trees share:
  // the first is gone before the second reads the saved text.
  TMemoryStorage Storage;
  {
    TTree Tree(Storage);
    Tree.Config.SetValue("TUNNELLIST.ADDITEM", "branch");
    // A new item is addressed by its name in a path, so the tests rebind after adding it and
    // before the first such path.
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.PASSWORD", "Sup3r-secret");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.MASTER", "false");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.HOSTNAME", "hub.example.net");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.MINIMUMBACKUPSCORE", "40");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.ADDITEM", "lte1");
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.COST", "30");
    // Enabled explicitly, because the tunnel was made a non-master above and its new channels
    // therefore start disabled.
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.ENABLED", "true");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.MAXLATENCY", "1500");
    // A decimal comma is accepted on input; the value reads back with a point, as "2.5".
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.FINETUNING.OPTIMALLATENCYMULTIPLIER",
                         "2,5");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.FINETUNING.AUTOTUNINGALGORITHM",
                         "atHybrid");

    // The password is stored, but the configurator never reads it out.
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.PASSWORD"), "");
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.HOSTNAME"), "hub.example.net");
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.READSTATUS"), "csDisconnected");
    // Starts capturing right before the save, which writes the password to the storage but must
    // not let it reach the log.
    TCaptureLog Captured;
    Tree.Config.Save();
    EXPECT_FALSE(Captured.Contains("Sup3r-secret"));
  }
  const std::string Text = Storage.GetText();
  EXPECT_NE(Text.find("<TUNNELNAME>branch</TUNNELNAME>"), std::string::npos) << Text;
  EXPECT_NE(Text.find("<PASSWORD>Sup3r-secret</PASSWORD>"), std::string::npos);
  EXPECT_NE(Text.find("<CHANNELNAME>lte1</CHANNELNAME>"), std::string::npos);
  // Values that are not stored stay out of the file.
  EXPECT_EQ(Text.find("<READSTATUS>"), std::string::npos);
  EXPECT_EQ(Text.find("<LINKSTABILITY>"), std::string::npos);
  EXPECT_EQ(Text.find("<REMOTESERIAL>"), std::string::npos);

  // Everything checked from here on comes from the saved text, as this tree has a list of its own.
  TTree Tree(Storage);
  ASSERT_EQ(Tree.List->Count(), 1);
  TTunnel& Branch = *Tree.List->Tunnel(0);
  EXPECT_EQ(Branch.GetTunnelName(), "branch");
  EXPECT_EQ(Branch.Getpassword(), "Sup3r-secret");
  EXPECT_TRUE(Branch.Getenabled());
  EXPECT_FALSE(Branch.Getmaster());
  EXPECT_EQ(Branch.Gethostname(), "hub.example.net");
  EXPECT_EQ(Branch.GetMinimumBackupScore(), 40);
  EXPECT_EQ(Branch.GetRouteFlags(), 0);
  // The routing target is compared with the one this tree's fixture registered under the tunnel's
  // name, not with a fixed number.
  EXPECT_EQ(Branch.GetRoutingTargetID(), Tree.Targets.FTargets.at("branch"));
  TTunnelChannel* Lte = Branch.GetTunnelChannelList()->FindChannel("lte1");
  ASSERT_NE(Lte, nullptr);
  // The link back to the tunnel is not a value in the text; loading has to set it up again.
  EXPECT_EQ(Lte->GetOwningTunnel(), &Branch);
  EXPECT_TRUE(Lte->Getenabled());
  EXPECT_EQ(Lte->GetCost(), 30);
  EXPECT_EQ(Lte->GetMaxLatency(), 1500u);
  EXPECT_EQ(Lte->GetFinetuning()->GetOptimalLatencyMultiplierText(), "2.5");
  EXPECT_EQ(Lte->GetFinetuning()->GetAutotuningAlgorithm(), atHybrid);
  EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.COST"), "30");
}

TEST(TunnelConfiguration, TheTrafficCounterShowsAndResetsOnlyItsTunnelsTotals)
{
  TMemoryStorage Storage;
  TTree Tree(Storage);
  Tree.Config.SetValue("TUNNELLIST.ADDITEM", "branch");
  Tree.Config.SetValue("TUNNELLIST.ADDITEM", "depot");
  Tree.Config.Rebind();
  // Looks up the routing target that the tunnel was given. The name must be in the list, as the
  // result is used without a check.
  auto Target = [&](const char* Name)
  { return static_cast<TTunnel*>(Tree.List->FindItem(Name))->GetRoutingTargetID(); };
  const int32_t Branch = Target("branch");
  const int32_t Depot = Target("depot");
  // With equal targets the totals of both tunnels would run together and the checks below could
  // not tell them apart.
  ASSERT_NE(Branch, Depot);
  const int32_t LAN = 1;
  // The fourth argument is what the byte counters add up, 1500 and not 1540. Traffic from the
  // tunnel counts as incoming for it, traffic to the tunnel as outgoing.
  Tree.Traffic.CountTraffic(Branch, LAN, 1540, 1500, 1);
  Tree.Traffic.CountTraffic(LAN, Branch, 680, 600, 2);
  Tree.Traffic.CountTraffic(LAN, Depot, 90, 50, 1);
  Tree.Traffic.CountDropped(Branch, 3);

  const std::string Counter = "TUNNELLIST.BRANCH.TRAFFICCOUNTER.";
  // The names serve twice: with these values now, and with "0" after the reset.
  const std::pair<const char*, const char*> Expected[] = {{"INCOMINGBYTES", "1500"},
                                                          {"OUTGOINGBYTES", "600"},
                                                          {"INCOMINGPACKETS", "1"},
                                                          {"OUTGOINGPACKETS", "2"},
                                                          {"OUTGOINGDROPPEDPACKETS", "3"}};
  for (const auto& [Name, Value] : Expected)
  {
    EXPECT_EQ(Tree.Config.GetValue(Counter + Name), Value) << Name;
    EXPECT_FALSE(Tree.Config.IsPropertyWritable(Counter + Name)) << Name;
  }
  // The cast also checks that the path leads to a counter object, which is needed to read its
  // description.
  auto* Object =
      dynamic_cast<TCustomTrafficCounter*>(Tree.Config.FindObject("TUNNELLIST.BRANCH.TRAFFICCOUNTER"));
  ASSERT_NE(Object, nullptr);
  EXPECT_NE(Object->GetDescription().find("transmission counters for branch."), std::string::npos)
      << Object->GetDescription();
  // A rename reaches the description; the counter stays on its target.
  Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELNAME", "outpost");
  auto* Renamed =
      dynamic_cast<TTunnelTrafficCounter*>(Tree.Config.FindObject("TUNNELLIST.OUTPOST.TRAFFICCOUNTER"));
  ASSERT_NE(Renamed, nullptr);
  EXPECT_NE(Renamed->GetDescription().find("transmission counters for outpost."), std::string::npos)
      << Renamed->GetDescription();
  // The same target as before the rename, so totals counted under the old name are not lost.
  EXPECT_EQ(Renamed->GetTargetID(), Branch);
  // Restores the name because Counter still holds the path with BRANCH in it.
  Tree.Config.SetValue("TUNNELLIST.OUTPOST.TUNNELNAME", "branch");

  Tree.Config.SetValue(Counter + "RESETCOUNTERS", "true");
  for (const auto& [Name, Value] : Expected)
    EXPECT_EQ(Tree.Config.GetValue(Counter + Name), "0") << Name;
  // The other tunnel and the LAN keep theirs.
  EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.DEPOT.TRAFFICCOUNTER.OUTGOINGBYTES"), "50");
  // The LAN is the other end of the same traffic: 1500 went out to it from branch, and 600 + 50 =
  // 650 came in from it for both tunnels. Resetting branch must leave these sums alone.
  EXPECT_EQ(Tree.Traffic.Totals(LAN).OutBytes, 1500u);
  EXPECT_EQ(Tree.Traffic.Totals(LAN).InBytes, 650u);
  // Counting goes on from zero.
  Tree.Traffic.CountTraffic(Branch, LAN, 140, 100, 1);
  // 100 and not 1600: the reset dropped the earlier 1500 for good.
  EXPECT_EQ(Tree.Config.GetValue(Counter + "INCOMINGBYTES"), "100");

  // Counters can be read by path like settings, but neither the object nor its values may end up
  // in the saved text.
  Tree.Config.Save();
  const std::string Text = Storage.GetText();
  EXPECT_EQ(Text.find("TRAFFICCOUNTER"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("INCOMINGBYTES"), std::string::npos);
}

TEST(TunnelConfiguration, QoSClassesAndRulesSurviveASaveAndALoad)
{
  TMemoryStorage Storage;
  {
    TTree Tree(Storage);
    Tree.Config.SetValue("TUNNELLIST.ADDITEM", "branch");
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.PASSWORD", "Sup3r-secret");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.ADDITEM", "lte1");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TRAFFICCLASSES.ADDITEM", "voice");
    Tree.Config.Rebind();
    // Without templates a new tunnel starts with the class "Default".
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.TRAFFICCLASSES.DEFAULT.MAXBANDWIDTH"), "100%");
    const std::string Voice = "TUNNELLIST.BRANCH.TRAFFICCLASSES.VOICE.";
    // A plain number is taken as KBit and one with a percent sign as a share; the loaded class is
    // asked for each in its own unit.
    Tree.Config.SetValue(Voice + "MINBANDWIDTH", "512");
    Tree.Config.SetValue(Voice + "MAXBANDWIDTH", "40%");
    Tree.Config.SetValue(Voice + "FECLEVEL", "pmSingleParity");
    Tree.Config.SetValue(Voice + "FIRSTPRIORITY", "opLatency");
    Tree.Config.SetValue(Voice + "MAXBONDINGLATENCY", "3000");
    Tree.Config.SetValue(Voice + "WANOPTIMIZATION", "woTCPOptimization");
    Tree.Config.SetValue(Voice + "MODERATEQUEUE", "false");
    Tree.Config.SetValue(Voice + "EXCLUDEDCHANNELS", "lte1");
    // Set to a value other than the default on purpose: it is not saved, so the loaded class must
    // show 10 and not 100.
    Tree.Config.SetValue(Voice + "QUEUESIZE", "100");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TRAFFICRULES.ADDITEM", "sip");
    Tree.Config.Rebind();
    const std::string Sip = "TUNNELLIST.BRANCH.TRAFFICRULES.SIP.";
    Tree.Config.SetValue(Sip + "IPPROTOCOLKIND", "cpUDP");
    Tree.Config.SetValue(Sip + "IPADDRESSKIND", "caDestination");
    Tree.Config.SetValue(Sip + "IPRANGE", "192.168.7.0/24");
    Tree.Config.SetValue(Sip + "TCPUDPPORTKIND", "coDestination");
    Tree.Config.SetValue(Sip + "PORTRANGE", "5060-5061");
    Tree.Config.SetValue(Sip + "TOSKIND", "ctEqual");
    Tree.Config.SetValue(Sip + "TOS", "46");
    Tree.Config.SetValue(Sip + "VLANID", "12");
    // A rule names its class by text. The name is turned into a class ID when the rules are
    // compiled, which the end of this test checks.
    Tree.Config.SetValue(Sip + "TARGETCLASS", "voice");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TRAFFICRULES.DEFAULTCLASS", "voice");
    Tree.Config.Save();
  }
  const std::string Text = Storage.GetText();
  // Settings the user interfaces do not show stay out of the file.
  EXPECT_EQ(Text.find("<QUEUESIZE>"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("<MINDIVERSITY>"), std::string::npos);
  EXPECT_EQ(Text.find("<MAXDIVERSITY>"), std::string::npos);
  EXPECT_EQ(Text.find("<COPYQOSTEMPLATETOSETTINGS>"), std::string::npos);

  TTree Tree(Storage);
  ASSERT_EQ(Tree.List->Count(), 1);
  TTunnel& Branch = *Tree.List->Tunnel(0);
  TTunnelTrafficClassCollection& Classes = *Branch.GetTrafficClasses();
  ASSERT_EQ(Classes.Count(), 2);
  EXPECT_EQ(Classes.Class(0)->GetName(), "Default");
  // Class IDs are not positions in the list: the first class has ID 2 and the second ID 3.
  EXPECT_EQ(Classes.Class(0)->GetTrafficClassID(), 2);
  const TTunnelTrafficClassCollectionItem& Voice = *Classes.Class(1);
  EXPECT_EQ(Voice.GetName(), "voice");
  EXPECT_EQ(Voice.GetTrafficClassID(), 3);
  EXPECT_EQ(Voice.GetMinBandwidthKBit(), 512);
  EXPECT_EQ(Voice.GetMaxBandwidthPercent(), 40);
  EXPECT_EQ(Voice.GetFECLevel(), pmSingleParity);
  EXPECT_EQ(Voice.GetFirstPriority(), opLatency);
  // 3000 was written above, but 2500 is the most that comes back.
  EXPECT_EQ(Voice.GetMaxBondingLatency(), 2500u);
  EXPECT_EQ(Voice.GetWANOptimization(), woTCPOptimization);
  EXPECT_FALSE(Voice.GetModerateQueue());
  EXPECT_EQ(Voice.GetQueueSize(), 10);
  ASSERT_NE(Voice.GetExcludedChannels(), nullptr);
  ASSERT_EQ(Voice.GetExcludedChannels()->GetCount(), 1);
  EXPECT_EQ(Voice.GetExcludedChannels()->Get(0), "lte1");
  EXPECT_EQ(Voice.GetLogPrefix(), "[VPN] [branch] [QoS Classes] [voice] ");

  TTrafficRuleCollection& Rules = *Branch.GetTrafficRules();
  ASSERT_EQ(Rules.Count(), 1);
  const TTrafficRuleCollectionItem& Sip = *Rules.Items(0);
  EXPECT_EQ(Sip.GetName(), "sip");
  EXPECT_EQ(Sip.GetIPProtocolKind(), cpUDP);
  EXPECT_EQ(Sip.GetIPAddressKind(), caDestination);
  EXPECT_EQ(Sip.GetIPRange(), "192.168.7.0/24");
  EXPECT_EQ(Sip.GetTCPUDPPortKind(), coDestination);
  // The text "5060-5061" is split into both ends of the range, and the last port belongs to it.
  EXPECT_EQ(Sip.PortRange().FirstPort, 5060);
  EXPECT_EQ(Sip.PortRange().LastPort, 5061);
  EXPECT_EQ(Sip.GetTOSKind(), ctEqual);
  EXPECT_EQ(Sip.GetTOS(), 46u);
  EXPECT_EQ(Sip.GetVLANId(), 12u);
  EXPECT_EQ(Sip.GetTargetClassText(), "voice");
  EXPECT_EQ(Rules.GetDefaultClassText(), "voice");
  TCompiledTrafficRules Table;
  ASSERT_EQ(Rules.CompileRules(Table), 1);
  // The compiled entry carries the ID of voice, 3, and not its index 1. The default class resolves
  // to the same ID.
  EXPECT_EQ(Table.Entries[0].ResultID, 3);
  EXPECT_EQ(Table.DefaultClassID, 3);
}

TEST(TunnelConfiguration, NewTunnelsStartFromTheQoSTemplates)
{
  // The templates are declared before the list and so outlive it; the environment's callback hands
  // out their addresses and captures them by reference.
  TTunnelTrafficClassCollection TemplateClasses(nullptr);
  TTrafficRuleCollection TemplateRules(TemplateClasses);
  auto* Bulk = static_cast<TTunnelTrafficClassCollectionItem*>(TemplateClasses.AddNewItem("bulk", true));
  Bulk->SetMaxBandwidth("70%");
  TemplateClasses.AddNewItem("interactive", true);
  auto* Ssh = static_cast<TTrafficRuleCollectionItem*>(TemplateRules.AddNewItem("ssh", true));
  Ssh->SetIPProtocolKind(cpTCP);
  // The target is given by name, so the copied rule can refer to the class of that name in the new
  // tunnel's own collection.
  Ssh->GetTargetClass()->SetText("interactive");
  TemplateRules.SetDefaultClassText("bulk");

  TTunnelEnvironment Environment;
  Environment.QoSTemplates = [&] { return TQoSSettings{&TemplateClasses, &TemplateRules}; };
  // Environment is moved into the list and must not be used after this line.
  TTunnelList List(std::move(Environment));
  // No configurator loads this list, so the test reports it as loaded itself before it adds a
  // tunnel.
  List.Loaded();
  auto* Tunnel = static_cast<TTunnel*>(List.AddNewItem("branch", true));
  ASSERT_NE(Tunnel, nullptr);
  TTunnelTrafficClassCollection& Classes = *Tunnel->GetTrafficClasses();
  // Just the two template classes: the class "Default", which a tunnel gets without templates, is
  // not added to them.
  ASSERT_EQ(Classes.Count(), 2);
  EXPECT_EQ(Classes.Class(0)->GetName(), "bulk");
  EXPECT_EQ(Classes.Class(0)->GetMaxBandwidthPercent(), 70);
  // The template collection belongs to no tunnel, but the copied class does: it has its list of
  // excluded channels, and its log prefix names branch.
  ASSERT_NE(Classes.Class(0)->GetExcludedChannels(), nullptr);
  EXPECT_EQ(Classes.Class(0)->GetLogPrefix(), "[VPN] [branch] [QoS Classes] [bulk] ");
  ASSERT_EQ(Tunnel->GetTrafficRules()->Count(), 1);
  EXPECT_EQ(Tunnel->GetTrafficRules()->Items(0)->GetTargetClassText(), "interactive");
  EXPECT_EQ(Tunnel->GetTrafficRules()->GetDefaultClassText(), "bulk");
  // The copy is the tunnel's own: changing a template later changes nothing.
  Bulk->SetMaxBandwidth("10%");
  EXPECT_EQ(Classes.Class(0)->GetMaxBandwidthPercent(), 70);
  // Writing false does nothing; true copies again over local changes.
  Classes.Class(0)->SetMaxBandwidth("5%");
  Tunnel->SetCopyQoSTemplateToSettings(false);
  EXPECT_EQ(Classes.Class(0)->GetMaxBandwidthPercent(), 5);
  // The result is 10 and not 70, because the copy takes the template as it is now, after the
  // change above, and overwrites the local 5.
  Tunnel->SetCopyQoSTemplateToSettings(true);
  EXPECT_EQ(Classes.Class(0)->GetMaxBandwidthPercent(), 10);
  List.Clear();
}

TEST(TunnelConfiguration, BadRuleValuesInTheFileAreRefusedAndNothingElseIsLost)
{
  TMemoryStorage Storage;
  {
    TTree Tree(Storage);
    Tree.Config.SetValue("TUNNELLIST.ADDITEM", "branch");
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.PASSWORD", "Sup3r-secret");
    // Both rules get the same values, so that the second can show what the first would have loaded
    // without the damage.
    for (const char* Rule : {"first", "second"})
    {
      Tree.Config.SetValue("TUNNELLIST.BRANCH.TRAFFICRULES.ADDITEM", Rule);
      Tree.Config.Rebind();
      // The rule's name goes into the path in lower case here, while other paths spell names in
      // capitals; the lookup accepts both.
      const std::string Path = std::string("TUNNELLIST.BRANCH.TRAFFICRULES.") + Rule + ".";
      Tree.Config.SetValue(Path + "IPPROTOCOLKIND", "cpTCP");
      Tree.Config.SetValue(Path + "IPRANGE", "10.1.0.0/16");
      Tree.Config.SetValue(Path + "PORTRANGE", "1000-2000");
      Tree.Config.SetValue(Path + "TOS", "46");
      // This class exists without being added, as the tunnel was created without templates.
      Tree.Config.SetValue(Path + "TARGETCLASS", "Default");
    }
    Tree.Config.Save();
  }
  // Damage the first rule's values in the stored text.
  std::string Text = Storage.GetText();
  // The first pair spells out its type and the others take it over. The TOS value is searched with
  // its tags, so that no other 46 in the text can match.
  for (auto [From, To] : {std::pair<std::string, std::string>{"10.1.0.0/16", "10.1.0.0/99"},
                          {"1000-2000", "2000-1000"},
                          {"<TOS>46</TOS>", "<TOS>4600</TOS>"}})
  {
    // Finds the first occurrence, which belongs to the first rule because the rules are saved in
    // list order. The second rule's equal values stay as they are.
    const size_t At = Text.find(From);
    ASSERT_NE(At, std::string::npos) << From << Text;
    Text.replace(At, From.size(), To);
  }
  Storage.SetText(Text);

  // Has to exist before the tree, since the refusals are logged while the tree's constructor loads
  // the text.
  TCaptureLog Log;
  TTree Tree(Storage);
  ASSERT_EQ(Tree.List->Count(), 1);
  TTrafficRuleCollection& Rules = *Tree.List->Tunnel(0)->GetTrafficRules();
  // A bad value costs a rule that one value and not its place in the list.
  ASSERT_EQ(Rules.Count(), 2);
  const TTrafficRuleCollectionItem& First = *Rules.Items(0);
  EXPECT_EQ(First.GetName(), "first");
  EXPECT_EQ(First.GetIPProtocolKind(), cpTCP);
  // A refused value leaves the field as a new rule has it: a zero network, port 0 and TOS 0.
  EXPECT_TRUE(IsZeroAddress(First.IPRange().Network));
  EXPECT_EQ(First.PortRange().LastPort, 0);
  EXPECT_EQ(First.GetTOS(), 0u);
  // The valid values of the damaged rule still arrive, the protocol as well as the target class.
  EXPECT_EQ(First.GetTargetClassText(), "Default");
  const TTrafficRuleCollectionItem& Second = *Rules.Items(1);
  EXPECT_EQ(Second.GetIPRange(), "10.1.0.0/16");
  EXPECT_EQ(Second.GetPortRange(), "1000-2000");
  EXPECT_EQ(Second.GetTOS(), 46u);
  // Each message names the rule and quotes the refused text, so the faulty entry can be found in
  // the file.
  EXPECT_TRUE(Log.Contains("The rule first refused the invalid IP range \"10.1.0.0/99\""));
  EXPECT_TRUE(Log.Contains("The rule first refused the invalid port range \"2000-1000\""));
  EXPECT_TRUE(Log.Contains("The rule first refused the invalid TOS/DSCP value \"4600\" and keeps \"0\"."));
}

} // namespace corvalin::test
