/*
 * Tests which VLAN ids the collection accepts, how an entry's id, name and visible name hang
 * together, and how ids already used by LAN aliases or tunnels get entries of their own. The
 * fixture ties an alias list to the VLAN collection and captures the log, since refusals and
 * additions are checked by their exact lines as well as by their results.
 */
#include "appliance/routerlanaliases.h"
#include "appliance/routervlans.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin
{

namespace
{

class VLANs : public ::testing::Test
{
protected:
  test::TCaptureLog Captured;
  TVLANCollection List;
  std::vector<uint32_t> Withdrawn;
  // Built after the two members it uses and destroyed before them, so the callback can't write to
  // a vector that is gone.
  TRouterLANAliasList Aliases{List, [this](uint32_t Id) { Withdrawn.push_back(Id); }};
};

} // namespace

TEST_F(VLANs, CreationRefusesIllegalAndDuplicateIds)
{
  struct TCase
  {
    const char* Name;
    bool Created;
    const char* Line;
  };
  // The cases run in order on one list: the second 12 is refused only because the first was
  // created. Ids 0 and 4095 fall just outside the legal range, and 4094 is its upper end.
  const TCase Cases[] = {
      {"0", false, "This VLAN can not be created as the ID given is illegal."},
      {"4095", false, "This VLAN can not be created as the ID given is illegal."},
      {"abc", false, "This VLAN can not be created as the ID given is illegal."},
      {"12", true, nullptr},
      {"12", false, "This VLAN can not be created as there already is a VLAN with the ID 12"},
      {"4094", true, nullptr},
  };
  for (const TCase& C : Cases)
  {
    Captured.Clear();
    EXPECT_EQ(C.Created, List.AddNewItem(C.Name, true) != nullptr) << C.Name;
    if (C.Line)
    {
      EXPECT_EQ(std::vector<std::string>{C.Line}, Captured.Messages()) << C.Name;
    }
  }
  EXPECT_EQ(nullptr, List.AddNewItem("0", false));
}

TEST_F(VLANs, IdIsTheNameAndRenamesTheEntry)
{
  auto* Entry = static_cast<TVLAN*>(List.AddNewItem("12", true));
  ASSERT_NE(nullptr, Entry);
  EXPECT_EQ(12, Entry->GetVLANId());
  EXPECT_EQ("12 - ", Entry->GetVisibleName());
  Entry->SetDescription("Office");
  Entry->SetVLANId(13);
  EXPECT_EQ("13", Entry->GetObjectName());
  EXPECT_EQ("13 - Office", Entry->GetVisibleName());
  ASSERT_NE(nullptr, List.AddNewItem("20", true));
  Captured.Clear();
  // A refused change leaves the old id in place, so the entry stays 13 both after the duplicate 20
  // and after the illegal 5000.
  Entry->SetVLANId(20);
  EXPECT_EQ(13, Entry->GetVLANId());
  EXPECT_EQ(
      std::vector<std::string>{"This VLAN can not be created as there already is a VLAN with the ID 20"},
      Captured.Messages());
  Entry->SetVLANId(5000);
  EXPECT_EQ(13, Entry->GetVLANId());
  TVLAN Fresh(List);
  EXPECT_EQ(-1, Fresh.GetVLANId());
  EXPECT_TRUE(Fresh.IsValid());
}

TEST_F(VLANs, RegistrationAddsIdsOfAliasesAndTunnels)
{
  ASSERT_NE(nullptr, List.AddNewItem("20", true));
  auto* Alias = static_cast<TRouterLANAlias*>(Aliases.AddNewItem("10.0.0.1/24", true));
  ASSERT_NE(nullptr, Alias);
  Alias->GetVLANId()->SetText("20");
  EXPECT_EQ(20, Alias->GetVLANIdValue());
  // An alias whose VLAN entry went away keeps its id and gets it back.
  List.DeleteItem("20", true);
  EXPECT_EQ(20, Alias->GetVLANIdValue());

  bool TunnelsFree = false;
  const TTunnelVLANNames Tunnels = [&](std::vector<std::string>& Names)
  {
    // The names are filled in even when the result is false, so the first registration shows that
    // the result decides whether they are used.
    Names = {"30", "abc", "0"};
    return TunnelsFree;
  };
  EXPECT_TRUE(List.RegisterUsedVLANs(&Aliases, Tunnels));
  EXPECT_NE(nullptr, List.FindItem("20"));
  EXPECT_EQ(nullptr, List.FindItem("30")) << "a busy tunnel list is skipped";
  EXPECT_TRUE(
      Captured.Contains("VLAN id used for LAN alias is not registered in the VLAN Manager, adding it"));

  TunnelsFree = true;
  Captured.Clear();
  // Alias id 20 was added by the first call, so only the tunnel names are left: 30 is added, abc
  // is passed over without a line, and 0 is announced but gets no entry.
  EXPECT_TRUE(List.RegisterUsedVLANs(&Aliases, Tunnels)) << "VLAN 0 counts as added although it is refused";
  EXPECT_NE(nullptr, List.FindItem("30"));
  EXPECT_EQ(nullptr, List.FindItem("0"));
  EXPECT_EQ((std::vector<std::string>{
                "VLAN id 30 used for VPN Tunnel is not registered in the VLAN Manager, adding it",
                "VLAN id 0 used for VPN Tunnel is not registered in the VLAN Manager, adding it"}),
            Captured.Messages());
}

} // namespace corvalin
