/*
 * Checks how TRTTIManager presents a tree of configuration objects: finding objects and properties
 * by path, reading and setting values as text, and what is logged or announced meanwhile. Most
 * tests start from one fixture that adds its items through the same path interface, so the
 * positions in expected paths depend on its order of additions. A path resolves to a view plus a
 * leftover property name; setting by path changes the bound object, and the tests then compare the
 * object's state with the text read back. The last test covers the plain string functions for
 * paths and needs no tree.
 */
#include "config/changenotifications.h"
#include "config/objectpaths.h"
#include "config/rttimanager.h"
#include "tests/config/fixturetree.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvalin::test
{

using corvalin::test::TCaptureLog;

namespace
{

class TreeView : public ::testing::Test
{
protected:
  // The order of these calls fixes the positions: t1 becomes OBJECT__0 and t2 OBJECT__1, likewise
  // for the VLANs and channels. T1 must exist before its channels can be added by path. The
  // post-load hooks run last, once the items they have to reach are there.
  TreeView()
  {
    Tree.Set("VLANS.ADDITEM", "office");
    Tree.Set("VLANS.ADDITEM", "lab");
    Tree.Set("TUNNELS.ADDITEM", "t1");
    Tree.Set("TUNNELS.ADDITEM", "t2");
    Tree.Set("TUNNELS.T1.CHANNELS.ADDITEM", "wan1");
    Tree.Set("TUNNELS.T1.CHANNELS.ADDITEM", "wan2");
    Tree.View.RunLoadedHooks();
  }

  // Rest is an output. When the path ends in a property, the returned view is the property's owner
  // and Rest holds the last component; a path that leads nowhere gives null.
  TRTTIManager* Resolve(std::string_view Path, std::string& Rest)
  {
    return Tree.View.ResolvePath(Path, Rest);
  }
  std::vector<std::pair<TLogSeverity, std::string>> Lines(const TCaptureLog& Capture)
  {
    return Capture.Entries();
  }

  TTreeFixture Tree;
  // Members are initialized in the order of declaration, so Tree has to stay above this reference,
  // which is bound to the root object that Tree holds.
  TTestRoot& Root = *Tree.Root;
};

} // namespace

TEST_F(TreeView, BindingListsPropertiesAndChildrenInDeclarationOrder)
{
  TRTTIManager& View = Tree.View;
  EXPECT_EQ(View.GetTagName(), "CONFIGURATION");
  EXPECT_EQ(View.GetTagClassType(), "TTestRoot");
  std::vector<std::string> Children;
  for (int32_t I = 0; I < View.GetChildCount(); ++I)
    Children.push_back(View.GetChildName(I));
  EXPECT_EQ(Children, (std::vector<std::string>{"ADMINGROUPSWRITE", "ADMINGROUPSREAD", "GENERAL", "VLANS",
                                                "TUNNELS", "CHOICE", "GROUPS"}));
  EXPECT_EQ(View.GetPropertyCount(), Root.Properties().Count());
  EXPECT_EQ(View.GetPropertyName(0), "OBJECTNAME");
  EXPECT_EQ(View.GetPropertyName(4), "ENABLED");
  // An index equal to the count is already past the end and gives an empty name instead of
  // failing.
  EXPECT_EQ(View.GetPropertyName(View.GetPropertyCount()), "");
  EXPECT_EQ(View.FindChild("GENERAL")->GetTagClassType(), "TTestGeneral");
  EXPECT_EQ(View.FindChild("GENERAL")->GetTagName(), "GENERAL");
  EXPECT_EQ(Root.FGeneral->GetOwner(), &Root);

  // Collections list their items first; AddItem can be set but is not listed.
  std::string Rest;
  TRTTIManager* Tunnels = Resolve("TUNNELS", Rest);
  ASSERT_NE(Tunnels, nullptr);
  // Items of a collection appear twice, as properties and as children, under the same OBJECT__n
  // names.
  EXPECT_EQ(Tunnels->GetPropertyName(0), "OBJECT__0");
  EXPECT_EQ(Tunnels->GetPropertyName(1), "OBJECT__1");
  EXPECT_EQ(Tunnels->GetChildName(0), "OBJECT__0");
  EXPECT_EQ(Tunnels->GetChild(0)->GetTagClassType(), "TTestTunnel");
  for (int32_t I = 0; I < Tunnels->GetPropertyCount(); ++I)
    EXPECT_NE(Tunnels->GetPropertyName(I), "ADDITEM");
  EXPECT_TRUE(Tunnels->HasSetter("AddItem"));
  EXPECT_FALSE(Tunnels->HasGetter("AddItem"));

  // Without SetTagName the tag comes from the class name less its leading T, so TTestGeneral gives
  // "TestGeneral". A view bound to null still answers with fixed names, but even the empty path,
  // which normally means the view's own object, resolves to nothing there.
  TRTTIManager Unnamed;
  Unnamed.SetRTTIObject(Root.FGeneral.get());
  EXPECT_EQ(Unnamed.GetTagName(), "TestGeneral");
  TRTTIManager Empty;
  Empty.SetRTTIObject(nullptr);
  EXPECT_EQ(Empty.GetTagName(), "NULL");
  EXPECT_EQ(Empty.GetTagClassType(), "nil");
  EXPECT_EQ(Empty.ResolvePath("", Rest), nullptr);
}

TEST_F(TreeView, PathsResolveByNameCaptionItemNameAndPosition)
{
  auto* T1 = static_cast<TTestTunnel*>(Root.FTunnels->FindItem("t1"));
  // Names match without regard to letter case. One item can be reached by its name, by OBJECT__n
  // or by ITEMS[n], and the three forms may be mixed along a path. "General settings" is a
  // caption, and "Groups.ops" leads to an item of the separate Groups collection of the fixture.
  const std::vector<std::pair<const char*, TConfigurableBase*>> Objects = {
      {"", &Root},
      {"tunnels", Root.FTunnels.get()},
      {"TUNNELS.T1", T1},
      {"Tunnels.OBJECT__1", Root.FTunnels->GetItem(1)},
      {"TUNNELS.ITEMS[1]", Root.FTunnels->GetItem(1)},
      {"tunnels.items[0]", T1},
      {"tunnels.t1.channels.items[1]", T1->GetChannels()->GetItem(1)},
      {"TUNNELS.T1.CHANNELS.WAN2", T1->GetChannels()->GetItem(1)},
      {"General settings", Root.FGeneral.get()},
      {"Groups.ops", Tree.Groups.FindItem("ops")},
  };
  for (auto& [Path, Expected] : Objects)
    EXPECT_EQ(Tree.Object(Path), Expected) << Path;
  std::string Rest;
  EXPECT_EQ(Resolve("", Rest), &Tree.View);
  // The refused paths cover an index that is not a number, is negative, lies past the children or
  // lacks its closing bracket, and unknown names at the start, middle and end of a path.
  for (const char* Bad : {"TUNNELS.ITEMS[x]", "TUNNELS.ITEMS[-1]", "TUNNELS.ITEMS[4]", "TUNNELS.ITEMS[",
                          "NOSUCH", "TUNNELS.T3.PORT", "GENERAL.NOSUCH", "ITEMS[99]"})
    EXPECT_EQ(Resolve(Bad, Rest), nullptr) << Bad;
  // Position counts every child, collection items first.
  EXPECT_EQ(Tree.View.FindChild("ITEMS[2]"), Tree.View.FindChild("GENERAL"));
  // The items t1 and t2 take positions 0 and 1, so position 2 is the first named child of the
  // collection. In the root, which has no items, position 2 is simply the third child, GENERAL.
  EXPECT_EQ(Tree.View.FindChild("TUNNELS")->FindChild("ITEMS[2]"),
            Tree.View.FindChild("TUNNELS")->FindChild("ADMINGROUPSWRITE"));
}

TEST_F(TreeView, PropertyPathsResolveToTheirOwnerWithTheComponentAsWritten)
{
  std::string Rest;
  EXPECT_EQ(Resolve("General.Notes", Rest), Tree.View.FindChild("GENERAL"));
  EXPECT_EQ(Rest, "Notes");
  EXPECT_EQ(Resolve("tunnels.t1.Port", Rest), Tree.View.FindChild("TUNNELS")->FindChild("T1"));
  EXPECT_EQ(Rest, "Port");
  // A property's caption may contain blanks and is accepted as a component. Rest keeps it as
  // typed, so callers need GetCanonicalName to get from "ENABLED CAPTION" to the declared name
  // "Enabled".
  EXPECT_EQ(Resolve("ENABLED CAPTION", Rest), &Tree.View);
  EXPECT_EQ(Rest, "ENABLED CAPTION");
  EXPECT_EQ(Tree.View.GetCanonicalName(Rest), "Enabled");
  // ADMINGROUPSREAD is listed among the root's children, yet its path stops at the owner like that
  // of a plain property, which lets its selection be read as text.
  EXPECT_EQ(Resolve("AdminGroupsRead", Rest), &Tree.View);
  EXPECT_EQ(Rest, "AdminGroupsRead");
}

TEST_F(TreeView, QuotedComponentsKeepTheirDotsAndQuotes)
{
  Root.FVLANs->FindItem("lab")->SetVisibleName("'a.b'");
  Tree.Rebind();
  // The quotes are part of the name being compared, so a caption in single quotes is not found
  // with double quotes, while letter case still does not matter.
  EXPECT_EQ(Tree.Object("VLANS.'A.B'"), Root.FVLANs->FindItem("lab"));
  EXPECT_EQ(Tree.Object("VLANS.\"a.b\""), nullptr);
  // Either quote closes the stretch, but the quotes belong to the component.
  EXPECT_EQ(Tree.Object("VLANS.'a.b\""), nullptr);
  std::string Rest;
  // The dot between the quotes does not split: the components are VLANS, 'A.B' and VLANID. "lab"
  // was the second VLAN added, hence OBJECT__1.
  EXPECT_EQ(Resolve("VLANS.'A.B'.VLANID", Rest), Tree.View.FindChild("VLANS")->FindChild("OBJECT__1"));
  EXPECT_EQ(Rest, "VLANID");
}

TEST_F(TreeView, TheFirstChildOfANameWins)
{
  // Names set directly on an item may repeat, unlike names given through ADDITEM. With office and
  // lab at 0 and 1, A sits at 2 and B at 3, so B stays reachable by position although A takes the
  // shared name.
  TConfigurableCollectionItem* A = Root.FVLANs->Add();
  TConfigurableCollectionItem* B = Root.FVLANs->Add();
  A->SetObjectName("dup");
  B->SetObjectName("dup");
  Tree.Rebind();
  EXPECT_EQ(Tree.Object("VLANS.DUP"), A);
  EXPECT_EQ(Tree.Object("VLANS.OBJECT__3"), B);
}

TEST_F(TreeView, KindsTypeNamesAndEnumerationValues)
{
  TRTTIManager& View = Tree.View;
  // Child objects and unknown names both report 15, so the kind alone does not tell whether a name
  // exists. HasProperty does not settle it for GENERAL either, since it is false for that child,
  // but true for Choice although that also holds an object.
  EXPECT_EQ(View.GetPropertyKind("GENERAL"), 15);
  EXPECT_EQ(View.GetPropertyKind("NOSUCH"), 15);
  EXPECT_EQ(View.GetPropertyKind("Choice"), 15);
  EXPECT_EQ(View.GetPropertyKind("mode"), 3);
  EXPECT_EQ(View.GetPropertyKind("Enabled"), 18);
  EXPECT_EQ(View.GetPropertyTypeName("Address"), "TIPv4String");
  EXPECT_EQ(View.GetPropertyTypeName("GENERAL"), "");
  EXPECT_FALSE(View.HasProperty("GENERAL"));
  EXPECT_TRUE(View.HasProperty("choice"));
  EXPECT_EQ(View.GetEnumValues("Level")->ToVector(), (std::vector<std::string>{"tlLow", "tlHigh"}));
  EXPECT_EQ(View.GetEnumValues("Name"), nullptr);
  EXPECT_EQ(View.GetChildObject("Choice"), Root.FChoice.get());
  EXPECT_EQ(View.GetChildObject("Enabled"), nullptr);
  EXPECT_EQ(View.FindChild("GENERAL")->GetChildObject("NOTES"), &Root.FGeneral->Notes());
}

TEST_F(TreeView, ValuesReadAsText)
{
  Root.FEnabled = true;
  Root.FCount = -7;
  Root.FSize = 4000000000u;
  Root.FBig = 1234567890123;
  // The whole part counts days and the fraction is the share of a day: 45351 is 29 February 2024
  // and 0.5 is noon.
  Root.FStarted = 45351 + 0.5;
  Root.FMode = pmDuplicate;
  Root.FDays = {wdMonday, wdFriday};
  Root.FName = "a <b>";
  const std::vector<std::pair<const char*, const char*>> Cases = {
      {"ENABLED", "True"},
      {"Count", "-7"},
      {"Size", "4000000000"},
      {"Big", "1234567890123"},
      {"Started", "2024-02-29T12:00:00"},
      {"Mode", "pmDuplicate"},
      {"Days", "wdMonday,wdFriday"},
      {"Name", "a <b>"},
      {"ApplySettings", ""},
      {"ReadOnlyCount", "0"},
      {"NoSuch", ""},
      {"Choice", ""},
  };
  // An action, an unknown name and a choice without a value read as the same empty text, so a
  // caller cannot tell them apart by the result.
  for (auto& [Path, Text] : Cases)
    EXPECT_EQ(Tree.Get(Path), Text) << Path;
  // Setting a selection adds one name per call instead of replacing the list. It reads back with a
  // line break after each name, including the last.
  Tree.Set("TUNNELS.T1.VLANS", "office");
  Tree.Set("TUNNELS.T1.VLANS", "lab");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.VLANS"), "office\nlab\n");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.ADMINGROUPSREAD"), "root\n");
  Root.FGeneral->Notes().Add("plain lists have no text value");
  EXPECT_EQ(Tree.Get("GENERAL.NOTES"), "");
}

TEST_F(TreeView, FloatsAreWrittenInGeneralFormatWith15Digits)
{
  // Values are rounded to 15 significant digits, which turns 0.1 + 0.2 into "0.3" and makes the 16
  // digits of 1234567890123456 end in 346 before the exponent. Plain notation reaches up to 15
  // digits before the point and down to 0.0001; beyond that an exponent follows, without a plus
  // sign or padding zeros.
  const std::vector<std::pair<double, const char*>> Cases = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345, "123456789012345"},
      {1234567890123456, "1.23456789012346E15"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {0.000001, "1E-6"},
      {1.5e-7, "1.5E-7"},
      {0.1 + 0.2, "0.3"},
      {std::numeric_limits<double>::infinity(), "INF"},
  };
  for (auto& [Value, Text] : Cases)
  {
    Root.FRatio = Value;
    EXPECT_EQ(Tree.Get("RATIO"), Text) << Value;
  }
  // A decimal comma is accepted on input, but the text read back has a point.
  Tree.Set("RATIO", "1234,5");
  EXPECT_EQ(Tree.Get("RATIO"), "1234.5");
}

TEST_F(TreeView, SettingValuesAsText)
{
  TCaptureLog Capture;
  const std::vector<std::pair<const char*, const char*>> Sets = {
      {"Enabled", "true"},
      {"COUNT", "42"},
      {"Big", "-9000000000"},
      {"Started", "2024-02-29T10:11"},
      {"Mode", "pmTriplicate"},
      {"Days", "wdSunday"},
      {"Name", "false"},
      {"Address", "10.1.2.3"},
      {"General.Hostname", "edge-1"},
      {"Host name", "ignored: caption of a child's property"},
      {"Choice", "FIRST"},
      {"TUNNELS.T1.VLAN", "LAB"},
      {"TUNNELS.T1.PORT", "8443"},
  };
  for (auto& [Path, Text] : Sets)
    Tree.Set(Path, Text);
  EXPECT_TRUE(Root.FEnabled);
  EXPECT_EQ(Root.FCount, 42);
  EXPECT_EQ(Root.FBig, -9000000000);
  EXPECT_EQ(Tree.Get("Started"), "2024-02-29T10:11:00");
  EXPECT_EQ(Root.FMode, pmTriplicate);
  EXPECT_EQ(Root.FDays, TEnumSet<TTestWeekDay>{wdSunday});
  // Only a Boolean takes "false" for "0"; a text keeps what it was given.
  EXPECT_EQ(Root.FName, "false");
  // "Host name" is the caption of a property inside General. Captions are looked up at their own
  // level, so setting it from the root finds nothing, changes nothing and logs nothing.
  EXPECT_EQ(Root.FGeneral->GetHostname(), "edge-1");
  // The entry is matched without regard to case and kept in its own spelling, so "FIRST" becomes
  // "first". The VLAN reference below treats "LAB" the same way.
  EXPECT_EQ(Root.FChoice->GetAsText(), "first");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.VLAN"), "lab");
  EXPECT_EQ(Tree.Get("tunnels.t1.port"), "8443");
  EXPECT_TRUE(Lines(Capture).empty());

  Tree.Set("Enabled", "FALSE");
  EXPECT_FALSE(Root.FEnabled);
  Tree.Set("Enabled", "1");
  EXPECT_TRUE(Root.FEnabled);
  Tree.Set("Enabled", "yes");
  EXPECT_TRUE(Root.FEnabled);
  Tree.Set("ReadOnlyCount", "5");
  EXPECT_EQ(Root.FApplyCount, 0);
  // Setting the action runs it when the text means true; "anything" is passed over silently, so
  // the count ends at 1 after two calls.
  Tree.Set("ApplySettings", "anything");
  Tree.Set("ApplySettings", "true");
  EXPECT_EQ(Root.FApplyCount, 1);
  // Unreadable text leaves Big as it was and logs nothing, whereas the next test expects a warning
  // when Count gets such text.
  Tree.Set("Big", "not a number");
  EXPECT_EQ(Root.FBig, -9000000000);
  Tree.Set("TUNNELS.T1.VLANS", "office");
  // Empty text clears the selection, while a name is added to it.
  Tree.Set("TUNNELS.T1.VLANS", "");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.VLANS"), "");
  // A selection without a setter is not set by text.
  Tree.Set("TUNNELS.T1.ADMINGROUPSREAD", "ops");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.ADMINGROUPSREAD"), "root\n");
  EXPECT_TRUE(Lines(Capture).empty());
}

TEST_F(TreeView, RefusedValuesAreLoggedWithoutSecrets)
{
  TCaptureLog Capture;
  // Enumeration values have alternative names: pmSingle sets pmSingleParity and pmDouble sets
  // pmDoubleParity. Unlike property names they are matched with letter case, which is why
  // "PMSINGLE" is refused below.
  Tree.Set("Mode", "pmSingle");
  EXPECT_EQ(Root.FMode, pmSingleParity);
  Tree.Set("Mode", "pmDouble");
  EXPECT_EQ(Root.FMode, pmDoubleParity);
  EXPECT_TRUE(Lines(Capture).empty());

  Tree.Set("Mode", "PMSINGLE");
  Tree.Set("Count", "abc");
  Tree.Set("Mode", "true");
  Tree.Set("Days", "wdFoo");
  Tree.Set("TUNNELS.T1.PIN", "12x4");
  // A setter that refuses by throwing is a silent refusal of the conversion.
  Tree.Set("TUNNELS.T1.KEY", "s3cret!");
  Tree.Set("TUNNELS.T1.COMMUNITY", "public");
  // The whole log is compared, so this also shows that KEY and COMMUNITY add no entry. Count
  // shares the enumeration wording although it is a number, and the entry for PIN names the
  // property without the refused value.
  std::vector<std::pair<TLogSeverity, std::string>> Expected = {
      {lsWarning, "An invalid enumeration value could not be set: \"Mode\" can not be \"PMSINGLE\""},
      {lsWarning, "An invalid enumeration value could not be set: \"Count\" can not be \"abc\""},
      {lsWarning, "An invalid enumeration value could not be set: \"Mode\" can not be \"true\""},
      {lsWarning, "An invalid set value could not be set: \"Days\" can not be \"wdFoo\""},
      {lsWarning, "An invalid enumeration value could not be set: \"PIN\""},
  };
  EXPECT_EQ(Lines(Capture), Expected);
  EXPECT_EQ(Root.FMode, pmDoubleParity);
  EXPECT_FALSE(Capture.Contains("s3cret"));
  EXPECT_FALSE(Capture.Contains("12x4"));
  EXPECT_EQ(Tree.Get("TUNNELS.T1.KEY"), "");
}

// A list whose additions fail the hard way.
class TThrowingList : public TVirtualStrings
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // The table is built on the first call and then shared by all instances. Naming the base class
    // in the builder brings in the properties of TVirtualStrings.
    static const TPropertyTable Table =
        TPropertyTableBuilder<TThrowingList, TVirtualStrings>("TThrowingList").Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TThrowingList() : TVirtualStrings(false) {}
  // Setting the list from text has to look the entry up, and the exception starts there.
  bool FindEntry(const std::string&, TVirtualEntry&) override { throw std::runtime_error("no room"); }
};

// Holds two lists of the same failing type that differ in one mark: Secret() applies to the
// property added just before it, so it covers Keys but not List. The two log entries can then be
// compared directly.
class TFragileHolder : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TFragileHolder;
    // A setter that does nothing. It is there because a list property without a setter cannot be
    // set by text, and the failing lookup would never be reached.
    auto Keep = [](C&, const TThrowingList&) {};
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TFragileHolder")
                                            .Add("List", &C::FList, Keep)
                                            .Add("Keys", &C::FKeys, Keep)
                                            .Secret()
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TThrowingList FList;
  TThrowingList FKeys;
};

// SetPropertyText catches what the setting throws, so the caller sees no exception. The entry uses
// the declared name, "List" for "list", and adds the value unless the property is marked secret.
TEST(TreeViewFailures, ExceptionsWhileSettingAreLoggedCriticalWithoutSecrets)
{
  TFragileHolder Holder;
  TRTTIManager View;
  View.SetRTTIObject(&Holder);
  TCaptureLog Capture;
  View.SetPropertyText("list", "boom");
  View.SetPropertyText("KEYS", "hidden-key");
  EXPECT_EQ(Capture.Entries(), (std::vector<std::pair<TLogSeverity, std::string>>{
                                   {lsCritical, "Internal Error setting configuration value List boom"},
                                   {lsCritical, "Internal Error setting configuration value Keys"},
                               }));
}

TEST_F(TreeView, CreateRenameAndDeleteByPath)
{
  std::vector<std::tuple<TConfigurableCollectionItem*, TCollectionChangeKind, std::string>> Announced;
  // The lambda captures nothing, so it converts to a plain function pointer and gets the vector
  // through Data. The name is stored as its own string because a deleted item can no longer be
  // asked for it.
  auto Record =
      [](void* Data, TConfigurableCollection*, TConfigurableCollectionItem* Item, TCollectionChangeKind Kind)
  { static_cast<decltype(Announced)*>(Data)->emplace_back(Item, Kind, Item->GetObjectName()); };
  CollectionChangeNotifications().Subscribe(Record, &Announced);
  TCaptureLog Capture;

  Tree.Set("TUNNELS.ADDITEM", "t3");
  TConfigurableBase* T3 = Tree.Object("TUNNELS.T3");
  ASSERT_NE(T3, nullptr);
  auto* T3Item = static_cast<TConfigurableCollectionItem*>(T3);
  // t1 and t2 hold positions 0 and 1, so the new item gets position 2. It can be found by path at
  // once, without binding the tree again.
  EXPECT_EQ(T3->GetObjectPath(), "TUNNELS.OBJECT__2");
  EXPECT_EQ(Tree.Get("TUNNELS.T3.PORT"), "443");

  // The caption keeps the first name until it is changed itself.
  Tree.Set("TUNNELS.T3.OBJECTNAME", "hub");
  EXPECT_EQ(Tree.Object("TUNNELS.HUB"), T3);
  EXPECT_EQ(Tree.Object("TUNNELS.T3"), T3);
  Tree.Set("TUNNELS.HUB.VISIBLENAME", "Hub tunnel");
  EXPECT_EQ(Tree.Object("TUNNELS.HUB TUNNEL"), T3);
  EXPECT_EQ(Tree.Object("TUNNELS.T3"), nullptr);

  // The VLAN is chosen by name but kept as a link to the item: renaming the VLAN changes what T1
  // reads, and deleting it further down leaves the property empty.
  Tree.Set("TUNNELS.T1.VLAN", "office");
  Tree.Set("VLANS.OFFICE.OBJECTNAME", "headquarters");
  EXPECT_EQ(Tree.Get("TUNNELS.T1.VLAN"), "headquarters");

  // A repeated, an empty and an illegal name are each refused with an error, in this order, and
  // create nothing. Two tunnels plus t3 minus the deleted hub leave the two counted below.
  Tree.Set("TUNNELS.ADDITEM", "t1");
  Tree.Set("TUNNELS.ADDITEM", "");
  Tree.Set("TUNNELS.ADDITEM", "bad<name");
  Tree.Set("TUNNELS.DELETEITEM", "HUB");
  Tree.Set("VLANS.DELETEITEM", "headquarters");
  EXPECT_EQ(Tree.Object("TUNNELS.HUB"), nullptr);
  EXPECT_EQ(Tree.Get("TUNNELS.T1.VLAN"), "");
  EXPECT_EQ(Root.FTunnels->Count(), 2);

  std::vector<std::pair<TLogSeverity, std::string>> Expected = {
      {lsError, "Failed adding item for Tunnels: This item name already exists."},
      {lsError, "Failed adding item for Tunnels: You can not create an object with an empty name."},
      {lsError,
       "Failed adding item for Tunnels: The object name you tried to create contains illegal characters. "
       "The object has not been created."},
  };
  EXPECT_EQ(Lines(Capture), Expected);
  CollectionChangeNotifications().Unsubscribe(Record);
  // One addition and two deletions are announced; the renames and the refused additions are not. A
  // deletion is announced under the current name, so the item added as t3 leaves as "hub".
  ASSERT_EQ(Announced.size(), 3u);
  EXPECT_EQ(Announced[0], std::make_tuple(T3Item, cnAdded, std::string("t3")));
  EXPECT_EQ(std::get<1>(Announced[1]), cnDeleting);
  EXPECT_EQ(std::get<2>(Announced[1]), "hub");
  EXPECT_EQ(std::get<2>(Announced[2]), "headquarters");

  Tree.Set("TUNNELS.CLEARITEMS", "true");
  EXPECT_EQ(Root.FTunnels->Count(), 0);
}

// Subscribers hear of the changed object alone, once, and not of its parents. The change counter
// works differently: it also rises by one at the root, three levels of objects further up.
TEST_F(TreeView, ChangesByPathNotifyTheChangedObject)
{
  std::vector<TConfigurableBase*> Changed;
  auto Record = [](void* Data, TConfigurableBase* Object)
  { static_cast<std::vector<TConfigurableBase*>*>(Data)->push_back(Object); };
  ObjectChangeNotifications().Subscribe(Record, &Changed);
  int32_t RootCount = Root.GetChangeCount();
  Tree.Set("TUNNELS.T1.CHANNELS.WAN2.WEIGHT", "7");
  ObjectChangeNotifications().Unsubscribe(Record);
  TConfigurableBase* Wan2 = Tree.Object("TUNNELS.T1.CHANNELS.WAN2");
  EXPECT_EQ(Changed, std::vector<TConfigurableBase*>{Wan2});
  EXPECT_EQ(Root.GetChangeCount(), RootCount + 1);
  EXPECT_EQ(Tree.Get("TUNNELS.T1.CHANNELS.OBJECT__1.WEIGHT"), "7");
}

TEST_F(TreeView, CaptionsAreFoundAfterTheyChange)
{
  TRTTIManager& View = Tree.View;
  EXPECT_EQ(View.FindChild("General settings"), View.FindChild("GENERAL"));
  // The caption is changed on the object itself, with no new binding of the view. The lookup must
  // follow at once and also forget the old caption.
  Root.FGeneral->SetVisibleName("Basics");
  EXPECT_EQ(View.FindChild("BASICS"), View.FindChild("GENERAL"));
  EXPECT_EQ(View.FindChild("General settings"), nullptr);
  EXPECT_EQ(View.GetCanonicalName("count caption"), "Count");
  Root.MetaData().FindProperty("Count")->VisibleName = "Number";
  EXPECT_EQ(View.GetCanonicalName("NUMBER"), "Count");
  EXPECT_EQ(View.GetCanonicalName("nothing at all"), "");
}

TEST_F(TreeView, PathsAreAssignedDownTheTree)
{
  EXPECT_EQ(Root.GetObjectPath(), "");
  EXPECT_EQ(Root.FGeneral->GetObjectPath(), "GENERAL");
  auto* T1 = static_cast<TTestTunnel*>(Root.FTunnels->FindItem("t1"));
  EXPECT_EQ(T1->GetObjectPath(), "TUNNELS.OBJECT__0");
  EXPECT_EQ(T1->GetChannels()->GetObjectPath(), "TUNNELS.OBJECT__0.CHANNELS");
  EXPECT_EQ(T1->GetChannels()->GetItem(1)->GetObjectPath(), "TUNNELS.OBJECT__0.CHANNELS.OBJECT__1");

  // Every object of the tree is reachable by the path it was given.
  std::vector<TRTTIManager*> Pending = {&Tree.View};
  int32_t Checked = 0;
  // Walks the tree with a stack of its own instead of recursion. Views on objects that are not a
  // TConfigurableBase have no path to check, but their children are still visited.
  while (!Pending.empty())
  {
    TRTTIManager* View = Pending.back();
    Pending.pop_back();
    if (auto* Object = dynamic_cast<TConfigurableBase*>(View->GetRTTIObject()))
    {
      EXPECT_EQ(Tree.Object(Object->GetObjectPath()), Object) << Object->GetObjectPath();
      ++Checked;
    }
    for (int32_t I = 0; I < View->GetChildCount(); ++I)
      Pending.push_back(View->GetChild(I));
  }
  // A lower bound, so that a walk which misses large parts of the tree cannot pass by checking too
  // little.
  EXPECT_GE(Checked, 13);
}

TEST(ObjectPaths, SplitLeafParentAndResolve)
{
  std::string Head, Tail;
  SplitPath("NAME.'A.B'.C", Head, Tail);
  EXPECT_EQ(Head, "NAME");
  EXPECT_EQ(Tail, "'A.B'.C");
  // A path of one component must clear Tail, which still holds the result of the previous call.
  SplitPath("'A.B'", Head, Tail);
  EXPECT_EQ(Head, "'A.B'");
  EXPECT_EQ(Tail, "");
  SplitPath("\"A.B'.C", Head, Tail);
  EXPECT_EQ(Head, "\"A.B'");
  EXPECT_EQ(Tail, "C");

  EXPECT_EQ(ExtractPathLeaf("A.B.C"), "C");
  EXPECT_EQ(ExtractPathLeaf("A.'B.C'"), "'B.C'");
  EXPECT_EQ(ExtractPathLeaf("ABC"), "ABC");
  EXPECT_EQ(ExtractParentPath("A.B.C"), "A.B");
  EXPECT_EQ(ExtractParentPath("A.'B.C'"), "A");
  EXPECT_EQ(ExtractParentPath("ABC"), "");
  EXPECT_EQ(ExtractParentPath(""), "");

  // Each ".." removes one component, and an empty base adds no leading dot. Blanks go except
  // inside quotes. Doubled dots collapse, but dots parted by a blank do not: "A" with ". . B"
  // gives "A..B".
  const std::vector<std::tuple<const char*, const char*, const char*>> Cases = {
      {"A.B", "..", "A"},     {"A", "..", ""}, {"A. B", "C..D", "A.B.C.D"}, {"", "X", "X"},
      {"A", "", "A"},         {"", "", ""},    {"A", "'x  y'", "A.'x  y'"}, {"A..B", "C", "A.B.C"},
      {"A", ". . B", "A..B"},
  };
  for (auto& [Base, Name, Expected] : Cases)
    EXPECT_EQ(ResolveObjectPath(Base, Name), Expected) << Base << " + " << Name;
}

} // namespace corvalin::test
