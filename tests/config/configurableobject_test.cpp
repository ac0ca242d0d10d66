/*
 * Checks how a tree of configurable objects reacts to changes, how admin groups spread through it
 * and how access is decided from them. The fixture adds one tunnel with one channel to a test tree
 * and rebinds it; tests then act on that tree or on objects standing alone. A recorder listens to
 * two shared registries while it is in scope, so tests create it after any setup whose
 * notifications must not count. Access checks take a path, find the object that holds it and
 * compare that object's group lists with a membership table.
 */
#include "config/accessrights.h"
#include "config/changenotifications.h"
#include "tests/config/fixturetree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace corvalin::test
{

namespace
{

// Records what the two registries report while it is alive.
class TRecorder
{
public:
  // Have one recorder alive at a time: a registry tells subscribers apart by procedure alone, so a
  // second recorder would be refused, and its destructor would then end the recording of the
  // first.
  TRecorder()
  {
    ObjectChangeNotifications().Subscribe(&OnObject, this);
    CollectionChangeNotifications().Subscribe(&OnCollection, this);
  }
  // The registries hold a bare pointer to this object, so it must unsubscribe before it goes; a
  // later change would otherwise write into a dead recorder.
  ~TRecorder()
  {
    ObjectChangeNotifications().Unsubscribe(&OnObject);
    CollectionChangeNotifications().Unsubscribe(&OnCollection);
  }

  // Kept in order of arrival with repeats, so comparing with a one-element vector also proves that
  // the object was reported exactly once.
  std::vector<TConfigurableBase*> Objects;
  std::vector<
      std::tuple<TConfigurableCollection*, TConfigurableCollectionItem*, TCollectionChangeKind, std::string>>
      Collections;

private:
  static void OnObject(void* Data, TConfigurableBase* Object)
  {
    static_cast<TRecorder*>(Data)->Objects.push_back(Object);
  }
  static void OnCollection(void* Data, TConfigurableCollection* Collection, TConfigurableCollectionItem* Item,
                           TCollectionChangeKind Kind)
  {
    // The name is stored as a string of its own during the call, so the entry stays readable even
    // if the item is gone later.
    static_cast<TRecorder*>(Data)->Collections.emplace_back(Collection, Item, Kind, Item->GetObjectName());
  }
};

// Membership as the administrator groups would answer it.
class TFakeMembership : public TAdminGroupMembership
{
public:
  // Each user sits in one group: alice gets in through ops alone and carol through audit alone, so
  // a result points to the group that caused it.
  std::map<std::string, std::set<std::string>> Members = {
      {"root", {"root"}}, {"ops", {"alice"}}, {"audit", {"carol"}}};

  bool IsUserInGroup(const std::string& User, const std::string& Group) override
  {
    // Looks up with find because operator[] would insert an unknown group; an unknown group or
    // user simply yields false.
    auto It = Members.find(Group);
    return It != Members.end() && It->second.count(User);
  }
  bool IsUserInAnyGroup(const std::string& User, const TStrings& Groups) override
  {
    // An empty group list falls through to false, so no groups means no access.
    for (int32_t I = 0; I < Groups.GetCount(); ++I)
      if (IsUserInGroup(User, Groups.Get(I)))
        return true;
    return false;
  }
};

class ConfigurableObject : public ::testing::Test
{
protected:
  ConfigurableObject()
  {
    // The tunnel must exist before its channel list can be filled, and Rebind comes last so that
    // it runs on the complete tree.
    Tunnel = static_cast<TTestTunnel*>(Root.FTunnels->AddNewItem("t1", true));
    Channel = static_cast<TTestChannel*>(Tunnel->GetChannels()->AddNewItem("wan1", true));
    Tree.Rebind();
  }

  // Must stay declared before Root, which is bound to an object inside it; members are initialised
  // in order of declaration.
  TTreeFixture Tree;
  TTestRoot& Root = *Tree.Root;
  TTestTunnel* Tunnel;
  TTestChannel* Channel;
};

} // namespace

TEST_F(ConfigurableObject, FreshObjectDefaults)
{
  TTestGeneral General;
  EXPECT_EQ(General.GetChangeCount(), 0);
  EXPECT_FALSE(General.GetIsLoaded());
  EXPECT_FALSE(General.GetReadOnly());
  EXPECT_EQ(General.GetOwner(), nullptr);
  // The expected note starts with a backslash and the letter n as two characters, not with a line
  // break.
  EXPECT_EQ(
      General.GetReadOnlyNote(),
      "\\n[b]This object temporarily is marked read-only. You can not change this object right now.[/b]");
  TTestVLANList List;
  EXPECT_TRUE(List.GetStoredInFile());
  TConfigurableObject Plain;
  EXPECT_FALSE(Plain.GetStoredInFile());
  EXPECT_EQ(GetPropertyMetaDataList(&List.ItemColumns()), nullptr);
  EXPECT_EQ(GetObjectPath(&List.ItemColumns()), "");
}

TEST_F(ConfigurableObject, ALeafChangeRaisesEveryAncestorAndNotifiesTheLeafOnce)
{
  // The owner chain from the changed leaf up to the root, with the list objects in between counted
  // as levels of their own.
  std::vector<TConfigurableBase*> Chain = {Channel, Tunnel->GetChannels(), Tunnel, Root.FTunnels.get(),
                                           &Root};
  // Building the tree may already have raised the counters, so the test compares with these values
  // plus one instead of with fixed numbers.
  std::vector<int32_t> Before;
  for (auto* Object : Chain)
    Before.push_back(Object->GetChangeCount());
  TRecorder Recorder;
  Channel->SetWeight(5);
  for (size_t I = 0; I < Chain.size(); ++I)
    EXPECT_EQ(Chain[I]->GetChangeCount(), Before[I] + 1) << I;
  // Five counters rise, yet the registry reports the channel alone; ancestors are not announced.
  EXPECT_EQ(Recorder.Objects, std::vector<TConfigurableBase*>{Channel});

  Recorder.Objects.clear();
  Root.FGeneral->SetHostname("edge");
  EXPECT_EQ(Recorder.Objects, std::vector<TConfigurableBase*>{Root.FGeneral.get()});
}

TEST_F(ConfigurableObject, AnOwnerThatIsNotConfigurableStopsPropagation)
{
  TTestGeneral General;
  TStringList NotConfigurable;
  // A string list can be an owner but has no change counter, so the walk upwards ends there; the
  // object itself still counts and reports its change.
  General.SetOwner(&NotConfigurable);
  TRecorder Recorder;
  General.SetHostname("x");
  EXPECT_EQ(General.GetChangeCount(), 1);
  EXPECT_EQ(Recorder.Objects.size(), 1u);
}

TEST_F(ConfigurableObject, LoadedNotifiesOnceAndPutsRootFirst)
{
  TTestGeneral General;
  General.GetAdminGroupsRead()->Add("ops");
  General.GetAdminGroupsWrite()->Add("audit");
  // Created after the two Add calls, so what it holds comes from Loaded alone.
  TRecorder Recorder;
  General.Loaded();
  EXPECT_TRUE(General.GetIsLoaded());
  EXPECT_EQ(Recorder.Objects, std::vector<TConfigurableBase*>{&General});
  // audit was added to the write list only; it ends up behind root and ops in the read list
  // because whoever may write must also be able to read.
  EXPECT_EQ(General.GetAdminGroupsRead()->ToVector(), (std::vector<std::string>{"root", "ops", "audit"}));
  EXPECT_EQ(General.GetAdminGroupsWrite()->ToVector(), (std::vector<std::string>{"root", "audit"}));
  // A second call must not append the groups again: the read list stays at three.
  General.Loaded();
  EXPECT_EQ(General.GetAdminGroupsRead()->GetCount(), 3);
}

TEST_F(ConfigurableObject, WriteGroupsReachTheObjectsAndAncestorsReadLists)
{
  // Granting write on the tunnel also grants read on it and on every owner above, so that the user
  // can reach it. Siblings such as the VLAN list, and children such as the channel, get nothing.
  Tunnel->GetAdminGroupsWrite()->Add("ops");
  // Index 1, because root already holds index 0.
  EXPECT_EQ(Tunnel->GetAdminGroupsWrite()->IndexOf("ops"), 1);
  for (TConfigurableBase* Object : std::vector<TConfigurableBase*>{Tunnel, Root.FTunnels.get(), &Root})
  {
    EXPECT_GE(Object->GetAdminGroupsRead()->IndexOf("ops"), 0) << Object->ClassName();
    if (Object != Tunnel)
    {
      EXPECT_EQ(Object->GetAdminGroupsWrite()->IndexOf("ops"), -1) << Object->ClassName();
    }
  }
  EXPECT_EQ(Root.FVLANs->GetAdminGroupsRead()->IndexOf("ops"), -1);
  EXPECT_EQ(Channel->GetAdminGroupsRead()->IndexOf("ops"), -1);
}

TEST_F(ConfigurableObject, ClearingLeavesRootAndRootCannotBeDeleted)
{
  TConfigurableAdminGroupsCollectionSelection& Read = *Tunnel->GetAdminGroupsRead();
  Read.Add("ops");
  Read.Add("audit");
  Read.Clear();
  EXPECT_EQ(Read.ToVector(), std::vector<std::string>{"root"});
  // Index 0 is root, and deleting it is silently ignored; index 1 below is an ordinary group and
  // does go.
  Read.Delete(0);
  EXPECT_EQ(Read.ToVector(), std::vector<std::string>{"root"});
  Read.Add("ops");
  Read.Delete(1);
  EXPECT_EQ(Read.ToVector(), std::vector<std::string>{"root"});
  // Names of groups that do not exist are not taken once the groups are loaded.
  EXPECT_EQ(Read.Add("nosuchgroup"), -1);
}

TEST_F(ConfigurableObject, CopyAccessGroupsCoversTheSubtreeButNeverTheGroups)
{
  TTestGeneral Source;
  Source.GetAdminGroupsRead()->Add("audit");
  Source.GetAdminGroupsWrite()->Add("ops");
  // Copies taken beforehand, since the test only requires that the lists of the groups stay as
  // they were, whatever they hold.
  std::vector<std::string> GroupsRead = Tree.Groups.GetAdminGroupsRead()->ToVector();
  std::vector<std::string> GroupRead = Tree.Groups.GetItem(1)->GetAdminGroupsRead()->ToVector();

  CopyAccessGroups(Root, &Source);
  for (TConfigurableBase* Object :
       std::vector<TConfigurableBase*>{&Root, Root.FGeneral.get(), Root.FTunnels.get(), Tunnel, Channel})
  {
    // ops comes from the source's write list: write groups are merged into the read list behind
    // audit.
    EXPECT_EQ(Object->GetAdminGroupsRead()->ToVector(), (std::vector<std::string>{"root", "audit", "ops"}))
        << Object->ClassName();
    EXPECT_EQ(Object->GetAdminGroupsWrite()->ToVector(), (std::vector<std::string>{"root", "ops"}))
        << Object->ClassName();
  }
  EXPECT_EQ(Tree.Groups.GetAdminGroupsRead()->ToVector(), GroupsRead);
  EXPECT_EQ(Tree.Groups.GetItem(1)->GetAdminGroupsRead()->ToVector(), GroupRead);

  // The groups are left out even when they are the starting point, not just when they are reached
  // from the root.
  CopyAccessGroups(Tree.Groups, &Source);
  EXPECT_EQ(Tree.Groups.GetAdminGroupsRead()->ToVector(), GroupsRead);
  // Without a source nothing changes, so the lists from the first copy remain.
  CopyAccessGroups(Root, nullptr);
  EXPECT_EQ(Root.GetAdminGroupsWrite()->ToVector(), (std::vector<std::string>{"root", "ops"}));
}

// A list with two extra properties, one configurable object and one plain string list, to show
// which of them counts as a child.
class TListWithChild : public TConfigurableCollectionOf<TTestVLAN>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TListWithChild;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollection>("TListWithChild")
                                            .Add("Child", &C::FChild)
                                            .Add("Lines", &C::FLines)
                                            .Build();
    return Table;
  }
  // Overridden so that code holding a base reference sees Child and Lines as well.
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestGeneral FChild;
  TStringList FLines;
};

TEST_F(ConfigurableObject, ConfigurableChildrenListItemsFirst)
{
  TListWithChild List;
  TConfigurableCollectionItem* A = List.AddNewItem("a", true);
  TConfigurableCollectionItem* B = List.AddNewItem("b", true);
  // Items come before the child held in a property; Lines is missing because a string list is not
  // configurable.
  EXPECT_EQ(GetConfigurableChildren(List), (std::vector<TConfigurableBase*>{A, B, &List.FChild}));
  EXPECT_EQ(GetConfigurableChildren(Root),
            (std::vector<TConfigurableBase*>{Root.FGeneral.get(), Root.FVLANs.get(), Root.FTunnels.get(),
                                             &Tree.Groups}));
  EXPECT_TRUE(GetConfigurableChildren(*Root.FGeneral).empty());
}

TEST_F(ConfigurableObject, RightsFollowTheGroupsOfTheObjectHoldingThePath)
{
  TFakeMembership Members;
  TRTTIManager& View = Tree.View;
  EXPECT_FALSE(HasReadAccess(View, "TUNNELS.T1", "alice", &Members));
  EXPECT_TRUE(HasReadAccess(View, "TUNNELS.T1", "root", &Members));
  EXPECT_TRUE(HasWriteAccess(View, "", "root", &Members));

  Tunnel->GetAdminGroupsWrite()->Add("ops");
  // Expected read and write for alice after ops was granted on T1. A path ending in a property,
  // even an unknown one, is judged by the object before it. OBJECT__0 reaches the same tunnel by
  // index, but CHANNELS has lists of its own and is refused. An unknown object in the middle, as
  // in NOSUCHCHILD.X, is refused although alice may read the root.
  const std::vector<std::tuple<const char*, bool, bool>> Cases = {
      {"TUNNELS.T1", true, true},
      {"TUNNELS.T1.PORT", true, true},
      {"TUNNELS.T1.NOSUCHPROPERTY", true, true},
      {"TUNNELS.OBJECT__0.CHANNELS", false, false},
      {"TUNNELS", true, false},
      {"", true, false},
      {"ENABLED", true, false},
      {"VLANS", false, false},
      {"NOSUCHCHILD.X", false, false},
  };
  for (auto& [Path, Read, Write] : Cases)
  {
    EXPECT_EQ(HasReadAccess(View, Path, "alice", &Members), Read) << Path;
    EXPECT_EQ(HasWriteAccess(View, Path, "alice", &Members), Write) << Path;
    EXPECT_FALSE(HasReadAccess(View, Path, "", &Members)) << Path;
    EXPECT_FALSE(HasReadAccess(View, Path, "carol", &Members)) << Path;
  }
  // Without a membership source even root is refused.
  EXPECT_FALSE(HasReadAccess(View, "TUNNELS.T1", "root", nullptr));
}

namespace
{

std::vector<int> GCalls;
void First(void*, TConfigurableBase*)
{
  GCalls.push_back(1);
}
// Logs the number behind Data, so the log shows which data pointer was registered.
void Second(void* Data, TConfigurableBase*)
{
  GCalls.push_back(*static_cast<int*>(Data));
}

} // namespace

TEST(ChangeNotifications, SubscribersAreKeptInOrderAndIdentifiedByProcedure)
{
  TObjectChangeNotifications Registry;
  int Two = 2, Three = 3;
  EXPECT_TRUE(Registry.Subscribe(&First, nullptr));
  EXPECT_TRUE(Registry.Subscribe(&Second, &Two));
  // Same procedure with other data: refused, and the first data stays, which is why the log below
  // holds 2 and not 3.
  EXPECT_FALSE(Registry.Subscribe(&Second, &Three));
  EXPECT_EQ(Registry.Count(), 2);
  GCalls.clear();
  Registry.Notify(nullptr);
  EXPECT_EQ(GCalls, (std::vector<int>{1, 2}));
  Registry.Unsubscribe(&First);
  // Removing a procedure that is no longer registered does nothing.
  Registry.Unsubscribe(&First);
  GCalls.clear();
  Registry.Notify(nullptr);
  EXPECT_EQ(GCalls, std::vector<int>{2});
}

} // namespace corvalin::test
