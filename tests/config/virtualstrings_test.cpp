/*
 * Exercises the texts and lists that choose among named things: items of a configurable collection
 * or lines of a string list. The tests change the source behind a selection or reference by
 * renaming, deleting or adding, and then read the selection again, because it has to follow its
 * source. They also fix what happens to unknown names, which are refused, kept pending or kept as
 * free text depending on the class, and when change counters and callbacks move. Most work on the
 * three VLANs and the tunnel that the fixture sets up.
 */
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "tests/config/fixturetree.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

namespace
{

class VirtualStrings : public ::testing::Test
{
protected:
  // The order office, lab, guest gives the positions 0, 1 and 2 that several tests compare with.
  VirtualStrings()
  {
    for (const char* Name : {"office", "lab", "guest"})
      VLANs.AddNewItem(Name, true);
    Tunnel = static_cast<TTestTunnel*>(Tree.Root->FTunnels->AddNewItem("t1", true));
  }

  // Must stay the first member: VLANs is bound to an object inside it, and members are initialised
  // in the order of their declaration.
  TTreeFixture Tree;
  TTestVLANList& VLANs = *Tree.Root->FVLANs;
  // Points to an item in the tunnel list of Tree, so it is valid only while that item exists.
  TTestTunnel* Tunnel;
};

} // namespace

TEST_F(VirtualStrings, SelectionsFollowRenamesAndDropDeletedItems)
{
  TConfigurableCollectionSelection& Selected = *Tunnel->GetVLANs();
  // Letter case is ignored when matching, and the list then shows the item's own spelling, "lab".
  EXPECT_EQ(Selected.Add("LAB"), 0);
  EXPECT_EQ(Selected.Add("guest"), 1);
  EXPECT_EQ(Selected.ToVector(), (std::vector<std::string>{"lab", "guest"}));
  // The selection follows the item and not the text it was added with, so the new name shows
  // without any call on the selection.
  VLANs.FindItem("lab")->SetObjectName("research");
  EXPECT_EQ(Selected.ToVector(), (std::vector<std::string>{"research", "guest"}));
  VLANs.DeleteItem("research", true);
  EXPECT_EQ(Selected.ToVector(), std::vector<std::string>{"guest"});
  // Each entry is followed by a line break, the last one too.
  EXPECT_EQ(Selected.GetText(), "guest\n");
}

TEST_F(VirtualStrings, ADeletedItemIsNeverTakenForANewOneAtItsAddress)
{
  TConfigurableCollectionSelection& Selected = *Tunnel->GetVLANs();
  TConfigurableCollectionEnumeration& Reference = *Tunnel->GetVLAN();
  Selected.Add("guest");
  Reference.SetText("guest");
  // Every round frees one item and creates another, which gives the allocator many chances to
  // reuse the address of "guest". A selection that knew its items by address alone could then show
  // one of the new names.
  for (int I = 0; I < 20; ++I)
  {
    // Round 0 deletes "guest"; each later round deletes the item made in the round before, for
    // example "other0" in round 1.
    VLANs.DeleteItem(I == 0 ? "guest" : "other" + std::to_string(I - 1), true);
    VLANs.AddNewItem("other" + std::to_string(I), true);
  }
  EXPECT_EQ(Selected.GetCount(), 0);
  // Starts non-empty to show that a failing GetText still overwrites the text.
  std::string Text = "x";
  EXPECT_FALSE(Reference.GetText(Text));
  EXPECT_EQ(Text, "");
  EXPECT_EQ(Reference.GetItem(), nullptr);
}

TEST_F(VirtualStrings, AddingAPresentNameInOtherCaseGivesItsPosition)
{
  TConfigurableAdminGroupsCollectionSelection& Read = *Tunnel->GetAdminGroupsRead();
  Read.Add("ops");
  int32_t Changes = Read.GetChangeCount();
  // The list already starts with "root", so "ops" is at position 1. Adding it in capitals returns
  // that position and counts no change.
  EXPECT_EQ(Read.Add("OPS"), Read.IndexOf("ops"));
  EXPECT_EQ(Read.GetChangeCount(), Changes);
  EXPECT_EQ(Read.ToVector(), (std::vector<std::string>{"root", "ops"}));
}

TEST_F(VirtualStrings, BeforeTheCollectionIsLoadedAnyNameIsKeptPending)
{
  TTestGroupList Groups;
  Groups.AddNewItem("ops", true);
  TConfigurableCollectionSelection Selection(&Groups);
  EXPECT_EQ(Selection.Add("ops"), 0);
  // Until Loaded() is called an unknown name may still turn up, so it is remembered, and -1 says
  // that it has no position yet.
  EXPECT_EQ(Selection.Add("ghost"), -1);
  EXPECT_EQ(Selection.Add("late"), -1);
  EXPECT_EQ(Selection.GetPendingNames().ToVector(), (std::vector<std::string>{"ghost", "late"}));
  Groups.AddNewItem("late", true);
  Groups.Loaded();
  // The collection is now complete and still has no "ghost", so the name has no position.
  EXPECT_EQ(Selection.Add("ghost"), -1);

  // Binding a view to the selection resolves what was pending.
  TRTTIManager View;
  // "late" has gained an item since it was added and moves into the selection; "ghost" has none
  // and is dropped, which leaves nothing pending.
  View.SetRTTIObject(&Selection);
  EXPECT_EQ(Selection.ToVector(), (std::vector<std::string>{"ops", "late"}));
  EXPECT_EQ(Selection.GetPendingNames().GetCount(), 0);

  TConfigurableCollectionSelection Unbound(nullptr);
  EXPECT_EQ(Unbound.Add("any"), -1);
  // Without a collection there is nothing to resolve against, so the name stays pending.
  Unbound.ResolvePendingEntries();
  EXPECT_EQ(Unbound.GetPendingNames().ToVector(), std::vector<std::string>{"any"});
}

TEST_F(VirtualStrings, CollectionReferenceKeepsUnknownNamesAsFreeText)
{
  TConfigurableCollectionEnumeration& Reference = *Tunnel->GetVLAN();
  std::string Text;
  EXPECT_FALSE(Reference.GetText(Text));
  Reference.SetText("nosuchvlan");
  // False means that no item matches, yet the free text is still delivered.
  EXPECT_FALSE(Reference.GetText(Text));
  EXPECT_EQ(Text, "nosuchvlan");
  EXPECT_FALSE(Reference.GetResolved());
  Reference.SetText("OFFICE");
  EXPECT_TRUE(Reference.GetText(Text));
  EXPECT_EQ(Text, "office");
  EXPECT_EQ(Reference.GetItem(), VLANs.FindItem("office"));
  VLANs.FindItem("office")->SetVisibleName("Office network");
  EXPECT_EQ(Reference.GetVisibleName("office"), "Office network");
  TStringList Choices;
  Reference.GetChoices(Choices);
  EXPECT_EQ(Choices.ToVector(), (std::vector<std::string>{"office", "lab", "guest"}));
}

TEST_F(VirtualStrings, PlainEnumerationIgnoresUnknownText)
{
  TStringList Choices;
  Choices.Add("first");
  Choices.Add("second");
  TVirtualStringEnumeration Choice(Choices);
  EXPECT_EQ(Choice.GetValue(), -1);
  EXPECT_EQ(Choice.GetAsText(), "");
  Choice.SetText("SECOND");
  EXPECT_EQ(Choice.GetValue(), 1);
  EXPECT_EQ(Choice.GetAsText(), "second");
  int32_t Changes = Choice.GetChangeCount();
  // Unlike the collection reference, this class keeps no free text: the choice stays at 1 and the
  // counter does not move.
  Choice.SetText("third");
  EXPECT_EQ(Choice.GetValue(), 1);
  EXPECT_EQ(Choice.GetChangeCount(), Changes);
  // Only positions 0 and 1 exist, so GetText has to report that there is no text for 7.
  Choice.SetValue(7);
  std::string Text;
  EXPECT_FALSE(Choice.GetText(Text));
}

TEST_F(VirtualStrings, OnChangeOncePerSetTextAndNeverForTheSameValue)
{
  TConfigurableCollectionEnumeration& Reference = *Tunnel->GetVLAN();
  int Calls = 0;
  Reference.SetOnChange([&](TVirtualString&) { ++Calls; });
  int32_t Start = Reference.GetChangeCount();
  Reference.SetText("lab");
  EXPECT_EQ(Calls, 1);
  // The first SetText moves the counter by two but calls back once. The two repeats add one each,
  // giving Start + 4, and each calls back; SetValue with the current value does neither.
  EXPECT_EQ(Reference.GetChangeCount(), Start + 2);
  Reference.SetText("lab");
  Reference.SetText("lab");
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Reference.GetChangeCount(), Start + 4);
  Reference.SetValue(Reference.GetValue());
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Reference.GetChangeCount(), Start + 4);
}

TEST_F(VirtualStrings, StringListSelectionAndObjectListEnumeration)
{
  int A = 0, B = 0;
  TStringList Fixed;
  Fixed.AddObject("alpha", &A);
  Fixed.AddObject("beta", &B);
  TVirtualStringsStringListSelection Selection(Fixed, true);
  EXPECT_EQ(Selection.Add("gamma"), -1);
  // This selection holds the same line twice, so the second add gets position 1 instead of the
  // existing 0.
  EXPECT_EQ(Selection.Add("BETA"), 0);
  EXPECT_EQ(Selection.Add("beta"), 1);
  Selection.Insert(0, "alpha");
  EXPECT_EQ(Selection.ToVector(), (std::vector<std::string>{"alpha", "beta", "beta"}));
  // An entry is the line's object pointer held as an integer, not its position in the list.
  EXPECT_EQ(Selection.Entries()[0], reinterpret_cast<intptr_t>(&A));
  // Removing "beta" from the source takes both of its entries out of the selection.
  Fixed.Delete(1);
  EXPECT_EQ(Selection.ToVector(), std::vector<std::string>{"alpha"});

  TVirtualStringStringObjectListEnumeration Choice(Fixed);
  Choice.SetText("ALPHA");
  EXPECT_EQ(Choice.GetObject(), &A);
  EXPECT_EQ(Choice.GetAsText(), "alpha");
  // "beta" is no longer a line of the source, so the earlier choice stays.
  Choice.SetText("beta");
  EXPECT_EQ(Choice.GetObject(), &A);
}

TEST_F(VirtualStrings, ListOperationsAndTheirCallbacks)
{
  TConfigurableCollectionSelection& Selected = *Tunnel->GetVLANs();
  int Calls = 0;
  Selected.SetOnChange([&](TVirtualStrings&) { ++Calls; });
  Selected.Add("office");
  // Calls back a second time although "office" stays in the list only once, as the comparison
  // further down shows.
  Selected.Add("office");
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Selected.Add("nosuchvlan"), -1);
  EXPECT_EQ(Calls, 2);
  Selected.Insert(0, "guest");
  // A position past the end appends.
  Selected.Insert(5, "lab");
  EXPECT_EQ(Selected.ToVector(), (std::vector<std::string>{"guest", "office", "lab"}));
  const int32_t BeforeDelete = Selected.GetChangeCount();
  Selected.Delete(1);
  EXPECT_EQ(Selected.GetChangeCount(), BeforeDelete + 1) << "readers that copy on a change see the removal";
  // A position that does not exist is ignored and counts no change.
  Selected.Delete(7);
  EXPECT_EQ(Selected.GetChangeCount(), BeforeDelete + 1);
  EXPECT_EQ(Selected.ToVector(), (std::vector<std::string>{"guest", "lab"}));
  Selected.Clear();
  EXPECT_EQ(Selected.GetCount(), 0);
  // Two adds, two inserts, one delete and the clear make six; the unknown name and the delete at 7
  // made no call.
  EXPECT_EQ(Calls, 6);
  TStringList Choices;
  Selected.GetChoices(Choices);
  EXPECT_EQ(Choices.GetCount(), 3);
  EXPECT_EQ(Selected.GetVisibleName("lab"), "lab");
}

TEST_F(VirtualStrings, ItemNamesListEachNameOnce)
{
  // An item made this way can take a name that exists already, here "lab" in capitals. The name
  // list and FindItem then know only the first of the two.
  TConfigurableCollectionItem* FromFile = VLANs.Add();
  FromFile->SetObjectName("LAB");
  EXPECT_EQ(VLANs.ItemNames().ToVector(), (std::vector<std::string>{"office", "lab", "guest"}));
  EXPECT_EQ(VLANs.FindItem("lab")->GetIndex(), 1);
  VLANs.DeleteItem("lab", true);
  // With the first "lab" gone, the item it covered appears at its own place, the end.
  EXPECT_EQ(VLANs.ItemNames().ToVector(), (std::vector<std::string>{"office", "guest", "LAB"}));
}

} // namespace corvalin::test
