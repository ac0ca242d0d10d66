/*
 * Checks how tunnels turn VLAN names into VLAN IDs, both for the single segmentation choice and
 * for the set of selected VLANs. The names are resolved against a VLAN list that the tunnel list
 * only points to, so deleted entries vanish from the result and names read too early wait until
 * loading. The last test gathers the names in use over the whole tunnel list and shows that this
 * gives up while another thread iterates.
 */
#include "appliance/routervlans.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

namespace
{

// A tunnel list over a VLAN list of its own, as the daemon hands in the
// routing settings' list.
class TunnelVLANsTest : public ::testing::Test
{
protected:
  TunnelVLANsTest()
  {
    for (const char* ID : {"5", "12", "300", "4094"})
      VLANs.AddNewItem(ID, true);
    VLANs.Loaded();
    TTunnelEnvironment Environment;
    Environment.RouteTargets = &Targets;
    Environment.VLANs = &VLANs;
    List = std::make_unique<TTunnelList>(std::move(Environment));
    List->Loaded();
  }

  TTunnel& AddTunnel(const std::string& Name) { return *static_cast<TTunnel*>(List->AddNewItem(Name, true)); }

  // Reads the set back by probing it, which yields the IDs in ascending order whatever order the
  // names were added in. The value FillVLANSet returns is passed on through ChangeCount, so that a
  // caller can tell whether the selection changed in between.
  static std::vector<int32_t> SetOf(const TTunnel& Tunnel, int32_t* ChangeCount = nullptr)
  {
    TIntegerDictionary Set;
    const int32_t Count = Tunnel.FillVLANSet(Set);
    if (ChangeCount)
      *ChangeCount = Count;
    std::vector<int32_t> IDs;
    // The probe goes past both ends of the list's entries, 5 and 4094, so a stray 0 or 4095 would
    // show up as well.
    for (int32_t ID = 0; ID <= 4096; ++ID)
    {
      void* Value = nullptr;
      if (Set.TryGetValue(ID, Value))
        IDs.push_back(ID);
    }
    return IDs;
  }

  TFakeRouteTargets Targets;
  TVLANCollection VLANs;
  // Declared last and so destroyed first: the tunnel list holds pointers to Targets and VLANs,
  // which must outlive it.
  std::unique_ptr<TTunnelList> List;
};

} // namespace

TEST_F(TunnelVLANsTest, TheSegmentationChoiceTagsWithTheChosenVLAN)
{
  TTunnel& Tunnel = AddTunnel("alpha");
  const struct
  {
    const char* Text;
    int32_t VLANID;
  } Cases[] = {
      {"12", 12},     // an entry of the VLAN list
      {"4094", 4094}, // the highest entry
      {"77", 0},      // no VLAN entry of that name: none
      {"", 0},        // none chosen
      {"300", 300},
  };
  // One tunnel runs through all the cases, so the order matters: "77" after "4094" must give 0,
  // not the VLAN chosen before it.
  for (const auto& Case : Cases)
  {
    Tunnel.GetTunnelSegmentationID()->SetText(Case.Text);
    EXPECT_EQ(Tunnel.GetSegmentationVLANID(), Case.VLANID) << Case.Text;
  }
  std::string Text;
  Tunnel.GetTunnelSegmentationID()->GetText(Text);
  EXPECT_EQ(Text, "300");
}

TEST_F(TunnelVLANsTest, TheVLANSetHoldsEverySelectedIdOnce)
{
  TTunnel& Tunnel = AddTunnel("beta");
  EXPECT_TRUE(SetOf(Tunnel).empty());
  int32_t Before = 0;
  SetOf(Tunnel, &Before);
  // The repeated "5" must not appear twice, and the name without an entry must add nothing.
  for (const char* Name : {"300", "5", "12", "5", "not-a-vlan"})
    Tunnel.GetVLANs()->Add(Name);
  int32_t After = 0;
  EXPECT_EQ(SetOf(Tunnel, &After), (std::vector<int32_t>{5, 12, 300}));
  EXPECT_NE(After, Before);
  // A deleted VLAN entry drops out of the set.
  VLANs.DeleteItem("12", false);
  EXPECT_EQ(SetOf(Tunnel), (std::vector<int32_t>{5, 300}));
}

TEST_F(TunnelVLANsTest, NamesReadBeforeTheVLANListResolveAtLoad)
{
  TVLANCollection Late;
  TTunnelEnvironment Environment;
  Environment.VLANs = &Late;
  TTunnelList Loading(std::move(Environment));
  // Added while the VLAN list is still empty, so "42" can only be kept as a pending name. It
  // resolves once the VLAN list has its entry and the tunnel list and the tunnel have been loaded
  // after it.
  auto* Tunnel = static_cast<TTunnel*>(Loading.AddNewItem("gamma", false));
  Tunnel->GetVLANs()->Add("42");
  EXPECT_EQ(Tunnel->GetVLANs()->GetPendingNames().GetCount(), 1);
  Late.AddNewItem("42", true);
  Late.Loaded();
  Loading.Loaded();
  Tunnel->Loaded();
  EXPECT_EQ(SetOf(*Tunnel), (std::vector<int32_t>{42}));
  std::vector<std::string> Names;
  ASSERT_TRUE(Loading.CollectVLANNames(Names));
  EXPECT_EQ(Names, (std::vector<std::string>{"42"}));
}

TEST_F(TunnelVLANsTest, TheVLANsTheTunnelsUseAreCollected)
{
  TTunnel& A = AddTunnel("a");
  TTunnel& B = AddTunnel("b");
  A.GetTunnelSegmentationID()->SetText("12");
  B.GetVLANs()->Add("5");
  B.GetVLANs()->Add("300");
  std::vector<std::string> Names;
  ASSERT_TRUE(List->CollectVLANNames(Names));
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"12", "300", "5"}));
  // A busy list is skipped, not waited for.
  List->GetFirst();
  std::vector<std::string> None;
  // The iteration belongs to this thread, so the attempt has to come from another one. It is
  // joined before EndIteration, or it might find the list free again.
  std::thread Other([&] { EXPECT_FALSE(List->CollectVLANNames(None)); });
  Other.join();
  List->EndIteration();
}

} // namespace corvalin::test
