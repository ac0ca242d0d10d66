// Tunnels and channels through the configurator: dotted paths, the XML text
// of the configuration and a load of that text into a new tree.
#include "config/configurator.h"
#include "support/capturelog.h"
#include "support/memorystorage.h"
#include "tunnelfixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace corvalin;
using namespace corvalin::test;

namespace
{

class TTunnelRoot : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    static const TPropertyTable Table = TPropertyTableBuilder<TTunnelRoot, TConfigurableObject>("TTunnelRoot")
                                            .Add("TunnelList", &TTunnelRoot::GetTunnelList)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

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
  TTunnelRoot Root;
  TConfigurator Config;
};

} // namespace

TEST(TunnelConfiguration, TunnelsAndChannelsSurviveASaveAndALoad)
{
  TMemoryStorage Storage;
  {
    TTree Tree(Storage);
    Tree.Config.SetValue("TUNNELLIST.ADDITEM", "branch");
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.PASSWORD", "Sup3r-secret");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.MASTER", "false");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.HOSTNAME", "hub.example.net");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.MINIMUMBACKUPSCORE", "40");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.ADDITEM", "lte1");
    Tree.Config.Rebind();
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.COST", "30");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.ENABLED", "true");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.MAXLATENCY", "1500");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.FINETUNING.OPTIMALLATENCYMULTIPLIER",
                         "2,5");
    Tree.Config.SetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.FINETUNING.AUTOTUNINGALGORITHM",
                         "atHybrid");

    // The password is stored, but the configurator never reads it out.
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.PASSWORD"), "");
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.HOSTNAME"), "hub.example.net");
    EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.READSTATUS"), "csDisconnected");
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
  EXPECT_EQ(Branch.GetRoutingTargetID(), Tree.Targets.FTargets.at("branch"));
  TTunnelChannel* Lte = Branch.GetTunnelChannelList()->FindChannel("lte1");
  ASSERT_NE(Lte, nullptr);
  EXPECT_EQ(Lte->GetOwningTunnel(), &Branch);
  EXPECT_TRUE(Lte->Getenabled());
  EXPECT_EQ(Lte->GetCost(), 30);
  EXPECT_EQ(Lte->GetMaxLatency(), 1500u);
  EXPECT_EQ(Lte->GetFinetuning()->GetOptimalLatencyMultiplierText(), "2.5");
  EXPECT_EQ(Lte->GetFinetuning()->GetAutotuningAlgorithm(), atHybrid);
  EXPECT_EQ(Tree.Config.GetValue("TUNNELLIST.BRANCH.TUNNELCHANNELLIST.LTE1.COST"), "30");
}
