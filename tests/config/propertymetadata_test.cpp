/*
 * Exercises the metadata list that describes the properties of a configurable object: registering
 * entries, finding them by name, offering values, copying and sharing. Each fixture test starts
 * from a fresh tree and either uses the list its root has already filled or builds an empty list
 * over a property table and fills it with AddProperty. The table decides which names and types an
 * entry can have and limits its access, while the list keeps a name index that has to follow
 * renames, deletions and updates.
 */
#include "config/propertymetadata.h"
#include "tests/config/fixturetree.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

using corvalin::test::TCaptureLog;

namespace
{

class PropertyMetaData : public ::testing::Test
{
protected:
  // Members are initialised in this order, so Tree has to exist before Root binds to its object,
  // and Root before Meta asks it for the list.
  TTreeFixture Tree;
  TTestRoot& Root = *Tree.Root;
  TPropertyMetaDataList& Meta = Root.MetaData();
};

} // namespace

TEST_F(PropertyMetaData, AccessIsLimitedToTheAccessorsAProperty)
{
  EXPECT_EQ(Meta.FindProperty("Enabled")->UserAccess, uaReadWrite);
  EXPECT_EQ(Meta.FindProperty("ReadOnlyCount")->UserAccess, uaRead);
  EXPECT_EQ(Meta.FindProperty("ApplySettings")->UserAccess, uaWrite);
  // Child objects keep what was asked for, string lists and selections not.
  EXPECT_EQ(Meta.FindProperty("Tunnels")->UserAccess, uaReadWrite);
  EXPECT_EQ(Meta.FindProperty("AdminGroupsRead")->UserAccess, uaRead);
  EXPECT_EQ(Meta.FindProperty("Choice")->UserAccess, uaReadWrite);

  TPropertyMetaDataList List(TTestRoot::ClassProperties());
  // Columns are property, requested access and resulting access. ReadOnlyCount has no setter, so
  // uaWrite shrinks to uaNone; ApplySettings has no getter, so uaReadWrite shrinks to uaWrite.
  // uaExecute is dropped for the integer Big but kept for General, which holds a child object.
  const std::vector<std::tuple<const char*, TUserAccess, TUserAccess>> Cases = {
      {"Enabled", uaRead, uaRead},       {"Count", uaWrite, uaWrite},
      {"Size", uaNone, uaNone},          {"ReadOnlyCount", uaWrite, uaNone},
      {"ApplySettings", uaRead, uaNone}, {"ApplySettings", uaReadWrite, uaWrite},
      {"Big", uaExecute, uaNone},        {"General", uaExecute, uaExecute},
  };
  for (auto& [Name, Requested, Expected] : Cases)
  {
    // ApplySettings occurs twice; without clearing, its second registration would be dropped as a
    // duplicate and the first result checked again.
    List.Clear();
    List.AddProperty(Name, "", "", false, Requested);
    ASSERT_NE(List.FindProperty(Name), nullptr) << Name;
    EXPECT_EQ(List.FindProperty(Name)->UserAccess, Expected) << Name << " " << Requested;
  }
}

TEST_F(PropertyMetaData, RegistrationCopiesArgumentsAndTypeName)
{
  TPropertyMetaDataList List(TTestRoot::ClassProperties());
  List.AddProperty("Name", "The name", "Help [b]text[/b]", true, uaReadWrite, 1, 64, ueExpert, 7, "^a",
                   ocuaWrite);
  const TPropertyMetaData* Entry = List.FindProperty("Name");
  ASSERT_NE(Entry, nullptr);
  // No argument carries the type; the list takes it from the property table under the registered
  // name.
  EXPECT_EQ(Entry->TypeName, "AnsiString");
  EXPECT_EQ(Entry->GetPropertyName(), "Name");
  EXPECT_EQ(Entry->VisibleName, "The name");
  EXPECT_EQ(Entry->Description, "Help [b]text[/b]");
  EXPECT_TRUE(Entry->StoredinConfig);
  EXPECT_EQ(Entry->MinValue, 1);
  EXPECT_EQ(Entry->MaxValue, 64);
  EXPECT_EQ(Entry->ExpertiseLevel, ueExpert);
  EXPECT_EQ(Entry->Glyph, 7);
  EXPECT_EQ(Entry->RegularExpression, "^a");
  EXPECT_EQ(Entry->ObjectCreationUserAccess, ocuaWrite);
  EXPECT_EQ(Meta.FindProperty("Address")->TypeName, "TIPv4String");
}

TEST_F(PropertyMetaData, DuplicateRegistrationKeepsTheFirstAndLogsAtDebug)
{
  TCaptureLog Capture;
  int32_t Count = Meta.Count();
  // Differs from the registered name only in letter case, which is enough to make it a duplicate.
  Meta.AddProperty("ENABLED", "Second", "", false, uaNone);
  EXPECT_EQ(Meta.Count(), Count);
  EXPECT_EQ(Meta.FindProperty("Enabled")->VisibleName, "Enabled caption");
  auto Entries = Capture.Entries();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].first, lsDebug);
  EXPECT_EQ(Entries[0].second, "DUPLICATE ENTRY!! TTestRoot ENABLED");
}

TEST_F(PropertyMetaData, UnpublishedNamesAreIgnoredSilently)
{
  TCaptureLog Capture;
  int32_t Count = Meta.Count();
  // Absent from the property table of TTestRoot, so no entry is made; unlike a duplicate, this
  // writes nothing to the log.
  Meta.AddProperty("NotPublished", "x", "", true, uaReadWrite);
  EXPECT_EQ(Meta.Count(), Count);
  EXPECT_EQ(Meta.FindProperty("NotPublished"), nullptr);
  EXPECT_TRUE(Capture.Entries().empty());
}

TEST_F(PropertyMetaData, FindIgnoresLetterCase)
{
  for (const char* Name : {"AdminGroupsRead", "ADMINGROUPSREAD", "admingroupsread", "adminGROUPSread"})
    EXPECT_EQ(Meta.FindProperty(Name), Meta.FindProperty("AdminGroupsRead")) << Name;
  // The loop compares entries by address and would also pass if each lookup gave null.
  EXPECT_NE(Meta.FindProperty("AdminGroupsRead"), nullptr);
  EXPECT_EQ(Meta.FindProperty("AdminGroupsRead")->VisibleName, "Read access");
  EXPECT_EQ(Meta.FindProperty("AdminGroupsWrite")->VisibleName, "Write access");
}

TEST_F(PropertyMetaData, EnumerationValuesAndDisplayTexts)
{
  TPropertyMetaData& Mode = *Meta.FindProperty("Mode");
  EXPECT_EQ(Mode.GetValues().ToVector(),
            (std::vector<std::string>{"pmNone", "pmSingleParity", "pmDoubleParity", "pmDuplicate",
                                      "pmTriplicate", "pmQuadruplicate"}));
  EXPECT_EQ(Mode.GetVisibleValues().ToVector(),
            (std::vector<std::string>{"None", "SingleParity", "DoubleParity", "Duplicate", "Triplicate",
                                      "Quadruplicate"}));
  // The enumeration has a third value, Internal, which can be set by name but is not offered for
  // choice.
  EXPECT_EQ(Meta.FindProperty("Level")->GetValues().GetCount(), 2);
  EXPECT_EQ(Meta.FindProperty("Enabled")->GetValues().GetCount(), 0);
  EXPECT_EQ(RestoreValuePrefix("SingleParity", Mode.GetValues()), "pmSingleParity");
  EXPECT_EQ(RestoreValuePrefix("x", TStringList()), "");
}

TEST(PrettifyValueName, Table)
{
  // Boolean words become Yes or No in any letter case. Other names lose exactly two characters,
  // however long their prefix is, so ocuaDefault keeps "ua", and each underscore turns into a
  // space, even at the end. Names of one or two characters leave nothing.
  const std::vector<std::pair<const char*, const char*>> Cases = {
      {"TRUE", "Yes"},
      {"false", "No"},
      {"pmSingleParity", "SingleParity"},
      {"ocuaDefault", "uaDefault"},
      {"xxOne_Two_", "One Two "},
      {"ab", ""},
      {"a", ""},
  };
  for (auto& [Text, Expected] : Cases)
    EXPECT_EQ(PrettifyValueName(Text), Expected) << Text;
  TStringList List;
  List.Add("pmNone");
  List.Add("True");
  PrettifyValueNames(List);
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"None", "Yes"}));
}

TEST_F(PropertyMetaData, CollectionValueSourceRebuildsOnlyAfterAChange)
{
  TTestVLANList& VLANs = *Root.FVLANs;
  VLANs.AddNewItem("office", true);
  TPropertyMetaData& Delete = *VLANs.MetaData().FindProperty("DeleteItem");
  EXPECT_EQ(Delete.GetValues().ToVector(), std::vector<std::string>{"office"});

  // A mark in the list survives reading while the collection is unchanged.
  Delete.GetValues().Add("mark");
  // Still "office" and "mark": a rebuild on reading would have left one entry.
  EXPECT_EQ(Delete.GetValues().GetCount(), 2);

  VLANs.AddNewItem("lab", true);
  VLANs.FindItem("lab")->SetVisibleName("Laboratory");
  // The new item changed the collection, so the list was rebuilt and the mark is gone. Values
  // carry object names, visible values the captions.
  EXPECT_EQ(Delete.GetValues().ToVector(), (std::vector<std::string>{"office", "lab"}));
  EXPECT_EQ(Delete.GetVisibleValues().ToVector(), (std::vector<std::string>{"office", "Laboratory"}));

  // A reference property bound to the same collection.
  TTestTunnel& Tunnel = *static_cast<TTestTunnel*>(Root.FTunnels->AddNewItem("t1", true));
  EXPECT_EQ(Tunnel.MetaData().FindProperty("VLAN")->GetValues().ToVector(),
            (std::vector<std::string>{"office", "lab"}));
}

TEST_F(PropertyMetaData, AssignCopiesEntriesButNotValueSources)
{
  TPropertyMetaDataList Copy(TTestRoot::ClassProperties());
  Copy.Assign(Meta);
  ASSERT_EQ(Copy.Count(), Meta.Count());
  EXPECT_EQ(Copy.FindProperty("mode")->GetValues().GetCount(), 6);
  EXPECT_EQ(Copy.FindProperty("Enabled")->VisibleName, "Enabled caption");

  TPropertyMetaDataList VLANCopy(TTestVLANList::ClassProperties());
  Root.FVLANs->AddNewItem("office", true);
  VLANCopy.Assign(Root.FVLANs->MetaData());
  // The source collection holds "office", but the copy has no binding to it and so offers nothing.
  EXPECT_EQ(VLANCopy.FindProperty("DeleteItem")->GetValues().GetCount(), 0);

  // An empty source list leaves the target's list as it was.
  TPropertyMetaData& Target = *Copy.FindProperty("Mode");
  TPropertyMetaData& Source = *Copy.FindProperty("Enabled");
  Target.Assign(Source);
  EXPECT_EQ(Target.GetPropertyName(), "Enabled");
  // The name was overwritten while the six parity names stayed, so this entry is now called
  // Enabled and still offers the values of Mode.
  EXPECT_EQ(Target.GetValues().GetCount(), 6);
}

TEST_F(PropertyMetaData, RenamingAnEntryKeepsTheIndexCurrent)
{
  TPropertyMetaDataList List(TTestRoot::ClassProperties());
  List.AddProperty("Enabled", "", "", false, uaReadWrite);
  List.AddProperty("Count", "", "", false, uaReadWrite);
  List.FindProperty("Count")->SetPropertyName("Amount");
  EXPECT_EQ(List.FindProperty("Count"), nullptr);
  EXPECT_EQ(List.FindProperty("amount"), &List.Items(1));
  // A name already indexed keeps pointing at its first entry.
  List.Items(1).SetPropertyName("Enabled");
  EXPECT_EQ(List.FindProperty("Enabled"), &List.Items(0));

  List.BeginUpdate();
  // Lookup finds nothing between BeginUpdate and EndUpdate, so code that needs an entry by name
  // has to wait until the update ends.
  EXPECT_EQ(List.FindProperty("Enabled"), nullptr);
  List.EndUpdate();
  EXPECT_EQ(List.FindProperty("Enabled"), &List.Items(0));
  List.Delete(0);
  // The entry that was second has moved to index 0 and now answers to the name it shared with the
  // deleted one.
  EXPECT_EQ(List.FindProperty("Enabled"), &List.Items(0));
}

TEST_F(PropertyMetaData, ItemsShareTheirCollectionsList)
{
  TTestTunnel& Tunnel = *static_cast<TTestTunnel*>(Root.FTunnels->AddNewItem("t1", true));
  TConfigurableCollectionItem* Channel = Tunnel.GetChannels()->AddNewItem("wan1", true);
  EXPECT_TRUE(Channel->UsesSharedMetaData());
  // Same address, not an equal copy: what is changed through one channel's list shows in its
  // siblings too.
  EXPECT_EQ(&Channel->MetaData(), &Tunnel.GetChannels()->SharedItemMetaData());
  EXPECT_EQ(Channel->MetaData().FindProperty("Weight")->MaxValue, 100);
  EXPECT_FALSE(Tunnel.UsesSharedMetaData());
  EXPECT_EQ(Tunnel.GetChannels()->SharedItemMetaData().OwnerClass().ClassName(), "TTestChannel");
}

} // namespace corvalin::test
