/*
 * Exercises a collection of named configuration items: creating, finding, moving, renaming and
 * deleting them, and the locking around a walk over them. The fixture builds a tree with three
 * tunnels and runs the loaded hooks, so the tests start from a loaded list. TEvents hooks into the
 * global change registries and the collection's callbacks and writes both into one log, which lets
 * a test check the order across the two. The locking tests use a second thread, since the question
 * is whether others can get the lock.
 */
#include "config/changenotifications.h"
#include "config/itemwalk.h"
#include "tests/config/fixturetree.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace corvalin::test
{

using corvalin::test::TCaptureLog;

namespace
{

// Equality compares both strings, and the stream operator lets a failed comparison of logs print
// readable entries.
struct TEvent
{
  std::string What;
  std::string Name;
  bool operator==(const TEvent&) const = default;
  friend std::ostream& operator<<(std::ostream& Out, const TEvent& E)
  {
    return Out << E.What << ":" << E.Name;
  }
};

// Records the registries and the item callbacks of one collection.
class TEvents
{
public:
  explicit TEvents(TConfigurableCollection& Collection) : FCollection(Collection)
  {
    // The registries take a plain function and a data pointer, so the static handlers get this
    // recorder back through Data. The recorder must therefore stay at its address while it is
    // subscribed.
    ObjectChangeNotifications().Subscribe(&OnObject, this);
    CollectionChangeNotifications().Subscribe(&OnCollection, this);
    Collection.SetOnItemAdded(
        [this](TConfigurableCollectionItem* I) {
          Log.push_back({"added", I->GetObjectName()});
        });
    Collection.SetOnItemDeleted(
        [this](TConfigurableCollectionItem* I)
        {
          // The item still exists and still belongs to the collection.
          Log.push_back({FCollection.ContainsItem(I) ? "deleting" : "gone", I->GetObjectName()});
        });
    Collection.SetOnItemChanged(
        [this](TConfigurableCollectionItem* I) {
          Log.push_back({"changed", I->GetObjectName()});
        });
  }
  // Both the registries and the callbacks hold a pointer to this recorder and would call into a
  // dead object after its scope. Unsubscribe is given the function without the data pointer, so
  // two recorders alive at once could not be told apart.
  ~TEvents()
  {
    ObjectChangeNotifications().Unsubscribe(&OnObject);
    CollectionChangeNotifications().Unsubscribe(&OnCollection);
    FCollection.SetOnItemAdded(nullptr);
    FCollection.SetOnItemDeleted(nullptr);
    FCollection.SetOnItemChanged(nullptr);
  }

  std::vector<TEvent> Log;

private:
  static void OnObject(void* Data, TConfigurableBase* Object)
  {
    auto* Self = static_cast<TEvents*>(Data);
    // The collection itself is logged as "<list>", which keeps its own changes apart from those of
    // its items.
    Self->Log.push_back({"object", Object == &Self->FCollection ? "<list>" : Object->GetObjectName()});
  }
  static void OnCollection(void* Data, TConfigurableCollection*, TConfigurableCollectionItem* Item,
                           TCollectionChangeKind Kind)
  {
    static_cast<TEvents*>(Data)->Log.push_back({"kind" + std::to_string(Kind), Item->GetObjectName()});
  }

  TConfigurableCollection& FCollection;
};

class Collections : public ::testing::Test
{
protected:
  // The items are added before the loaded hooks run, so they count as loaded in the tests. Items
  // added later behave differently, for example in which names they accept.
  Collections()
  {
    for (const char* Name : {"alpha", "beta", "gamma"})
      Tunnels.AddNewItem(Name, true);
    Tree.Rebind();
    Tree.View.RunLoadedHooks();
  }

  std::vector<std::string> Names() const
  {
    std::vector<std::string> Out;
    for (int32_t I = 0; I < Tunnels.Count(); ++I)
      Out.push_back(Tunnels.GetItem(I)->GetObjectName());
    return Out;
  }

  // Whether another thread can take the list's lock right now.
  bool LockFreeElsewhere()
  {
    bool Taken = false;
    // The attempt needs its own thread: a lock that lets its holder in again would look free to
    // the thread that forgot to release it.
    std::thread Other(
        [&]
        {
          Taken = Tunnels.GetLock().TryAcquire();
          // A successful attempt is undone at once, so the check leaves the lock as it found it.
          if (Taken)
            Tunnels.Unlock();
        });
    // Taken is read after the join, when the other thread can no longer write it.
    Other.join();
    return Taken;
  }

  // Tunnels refers into Tree, so Tree must stay declared before it; members are initialised in the
  // order of their declaration.
  TTreeFixture Tree;
  TTestTunnelList& Tunnels = *Tree.Root->FTunnels;
};

} // namespace

TEST_F(Collections, CreateItemRefusesBadNamesWithTheirTexts)
{
  // "BETA" clashes with "beta" because letter case does not count. The last name has 64
  // characters, all of them digits, and is refused for its length with the text for illegal
  // characters.
  const std::vector<std::pair<const char*, const char*>> Cases = {
      {"", "You can not create an object with an empty name."},
      {"BETA", "This item name already exists."},
      {"a<b",
       "The object name you tried to create contains illegal characters. The object has not been created."},
      {"1234567890123456789012345678901234567890123456789012345678901234",
       "The object name you tried to create contains illegal characters. The object has not been created."},
  };
  for (auto& [Name, Text] : Cases)
  {
    std::string ErrorText;
    EXPECT_EQ(Tunnels.CreateItem(Name, -1, ErrorText), nullptr) << Name;
    EXPECT_EQ(ErrorText, Text) << Name;
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  TCaptureLog Capture;
  EXPECT_EQ(Tunnels.AddNewItem("Alpha", true), nullptr);
  // Both calls fail, but they differ in the last argument and leave a single log line between
  // them.
  EXPECT_EQ(Tunnels.AddNewItem("Alpha", false), nullptr);
  auto Entries = Capture.Entries();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(
      Entries[0],
      std::make_pair(lsError, std::string("Failed adding item for Tunnels: This item name already exists.")));
}

TEST_F(Collections, CreateItemAtAPositionAndItsPath)
{
  std::string ErrorText;
  TConfigurableCollectionItem* Item = Tunnels.CreateItem("first", 0, ErrorText);
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "alpha", "beta", "gamma"}));
  EXPECT_EQ(Item->GetVisibleName(), "first");
  // Paths carry the position and not the name, so an insertion at 0 moves the later items on:
  // gamma goes from OBJECT__2 to OBJECT__3.
  EXPECT_EQ(Item->GetObjectPath(), "TUNNELS.OBJECT__0");
  EXPECT_EQ(Tunnels.GetItem(3)->GetObjectPath(), "TUNNELS.OBJECT__3");
  // A position past the end appends: four items are present, so 99 becomes index 4.
  EXPECT_EQ(Tunnels.CreateItem("last", 99, ErrorText)->GetIndex(), 4);
}

TEST_F(Collections, FindByNameAndByPosition)
{
  EXPECT_EQ(Tunnels.FindItem("GAMMA"), Tunnels.GetItem(2));
  EXPECT_EQ(Tunnels.FindItem("OBJECT__2"), Tunnels.GetItem(2));
  EXPECT_EQ(Tunnels.FindItem("OBJECT__9"), nullptr);
  // Names are found without regard to case, but the position form must be in capitals.
  EXPECT_EQ(Tunnels.FindItem("object__1"), nullptr);
  EXPECT_EQ(Tunnels.IndexOfItem("beta"), 1);
  EXPECT_EQ(Tunnels.IndexOfItem("delta"), -1);
  // With three items, positions 0 to 2 are valid. OBJECT__3 is well formed but out of range and
  // gives -1, as do a missing number, a sign and trailing characters.
  const std::vector<std::pair<const char*, int32_t>> Cases = {
      {"OBJECT__0", 0},   {"OBJECT__2", 2},   {"OBJECT__3", -1}, {"OBJECT__", -1},
      {"OBJECT__-1", -1}, {"OBJECT__1x", -1}, {"Object__1", -1}, {"xOBJECT__1", -1},
  };
  for (auto& [Name, Expected] : Cases)
    EXPECT_EQ(Tunnels.ParseItemIndexName(Name), Expected) << Name;

  // A position taken by an item counts as an existing name; a name found by
  // name wins over the position it also spells.
  EXPECT_EQ(Tunnels.AddNewItem("OBJECT__0", false), nullptr);
  // Position 7 is still free with three items, so the name is allowed and the item lands at index
  // 3. The five names below fill indexes 4 to 8, and "g" then sits at 7. FindItem must still
  // return the item with that name, while OBJECT__8 has no such item and goes by position.
  TConfigurableCollectionItem* Named = Tunnels.AddNewItem("OBJECT__7", true);
  ASSERT_NE(Named, nullptr);
  for (const char* Name : {"d", "e", "f", "g", "h"})
    Tunnels.AddNewItem(Name, true);
  EXPECT_EQ(Tunnels.FindItem("OBJECT__7"), Named);
  EXPECT_EQ(Tunnels.FindItem("OBJECT__8"), Tunnels.GetItem(8));
}

TEST_F(Collections, CreateAndDeleteAnnounceTheItem)
{
  TEvents Events(Tunnels);
  Tunnels.AddNewItem("delta", true);
  Tunnels.DeleteItem("BETA", true);
  // The order is a contract for listeners: kind0 and "added" come after the new item has its name
  // and its hooks have run, while "deleting" and kind2 come while the old item is still in the
  // list.
  std::vector<TEvent> Expected = {
      {"object", "<list>"},   // the new entry in the list
      {"object", "delta"},    // the item takes its name
      {"object", "<list>"},   // which shows in the list
      {"changed", "delta"},   //
      {"object", "channels"}, // post-load hook of the new tunnel's child
      {"object", "<list>"},   // the creation
      {"kind0", "delta"},     // announced complete
      {"added", "delta"},     //
      {"deleting", "beta"},   // before it is freed
      {"kind2", "beta"},      //
      {"object", "<list>"},   // the entry leaves the list
      {"object", "<list>"},   // the deletion
  };
  EXPECT_EQ(Events.Log, Expected);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "gamma", "delta"}));
  EXPECT_EQ(Tunnels.FindItem("beta"), nullptr);
  // The separate list of names has to follow both the addition and the deletion.
  EXPECT_EQ(Tunnels.ItemNames().ToVector(), (std::vector<std::string>{"alpha", "gamma", "delta"}));
}

TEST_F(Collections, DeletingANameThatDoesNotExistStillReportsAChange)
{
  int32_t Before = Tunnels.GetChangeCount();
  TEvents Events(Tunnels);
  Tunnels.DeleteItem("nobody", true);
  // The change count goes up by one although nothing was removed; no item event accompanies it.
  EXPECT_EQ(Tunnels.GetChangeCount(), Before + 1);
  EXPECT_EQ(Events.Log, (std::vector<TEvent>{{"object", "<list>"}}));
  EXPECT_EQ(Tunnels.Count(), 3);
}

TEST_F(Collections, ClearSendsNoItemCallbacks)
{
  TEvents Events(Tunnels);
  // Three items go, yet the log holds one event for the list and no "deleting" entry. Code that
  // depends on the callback for cleaning up does not hear of a Clear.
  Tunnels.Clear();
  EXPECT_EQ(Tunnels.Count(), 0);
  EXPECT_EQ(Events.Log, (std::vector<TEvent>{{"object", "<list>"}}));
  EXPECT_EQ(Tunnels.ItemNames().GetCount(), 0);
}

TEST_F(Collections, OrderingMovesAndPaths)
{
  Tunnels.SetAllowOrdering(false);
  EXPECT_FALSE(Tunnels.MoveItemUp(1));
  EXPECT_FALSE(Tunnels.MoveItemDown(1));
  EXPECT_FALSE(Tunnels.MoveItemToStart(1));
  EXPECT_FALSE(Tunnels.MoveItemToEnd(1));
  EXPECT_FALSE(Tunnels.MoveItem(0, 2));
  // With ordering off, even a move onto the same place is refused; with ordering on, the same call
  // below succeeds without counting as a change.
  EXPECT_FALSE(Tunnels.MoveItem(2, 2));
  Tunnels.SetAllowOrdering(true);

  int32_t Before = Tunnels.GetChangeCount();
  EXPECT_TRUE(Tunnels.MoveItem(2, 2));
  EXPECT_EQ(Tunnels.GetChangeCount(), Before);

  EXPECT_TRUE(Tunnels.MoveItemUp(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"beta", "alpha", "gamma"}));
  // Paths are renumbered after a move, so a path kept from before may now name another item.
  EXPECT_EQ(Tunnels.FindItem("beta")->GetObjectPath(), "TUNNELS.OBJECT__0");
  EXPECT_EQ(Tunnels.FindItem("alpha")->GetObjectPath(), "TUNNELS.OBJECT__1");
  EXPECT_GT(Tunnels.GetChangeCount(), Before);

  // The rows build on each other, each starting from the order the row before has left. The first
  // two sit at the edges and change nothing; "down 0" then turns beta, alpha, gamma into alpha,
  // beta, gamma.
  const std::vector<std::tuple<const char*, int32_t, bool, std::vector<std::string>>> Cases = {
      {"up 0", 0, false, {"beta", "alpha", "gamma"}},   {"down 2", 2, false, {"beta", "alpha", "gamma"}},
      {"down 0", 0, true, {"alpha", "beta", "gamma"}},  {"end 0", 0, true, {"beta", "gamma", "alpha"}},
      {"start 2", 2, true, {"alpha", "beta", "gamma"}},
  };
  for (auto& [What, Index, Moved, Expected] : Cases)
  {
    std::string Op = What;
    // The first word of the label picks the operation; a label that matches none of the three
    // prefixes ends up at MoveItemToStart.
    bool Result = Op.starts_with("up")     ? Tunnels.MoveItemUp(Index)
                  : Op.starts_with("down") ? Tunnels.MoveItemDown(Index)
                  : Op.starts_with("end")  ? Tunnels.MoveItemToEnd(Index)
                                           : Tunnels.MoveItemToStart(Index);
    EXPECT_EQ(Result, Moved) << What;
    EXPECT_EQ(Names(), Expected) << What;
  }
  EXPECT_TRUE(Tunnels.MoveItem(0, 2));
  EXPECT_EQ(Names(), (std::vector<std::string>{"beta", "gamma", "alpha"}));
  for (int32_t I = 0; I < 3; ++I)
    EXPECT_EQ(Tunnels.GetItem(I)->GetObjectPath(), "TUNNELS.OBJECT__" + std::to_string(I));
  // Position 3 is one past the last item; the target is refused here and not cut to the end as in
  // CreateItem.
  EXPECT_FALSE(Tunnels.MoveItem(0, 3));
}

TEST_F(Collections, RenamingALoadedItemNotifiesItemThenCollection)
{
  TConfigurableCollectionItem& Beta = *Tunnels.FindItem("beta");
  TEvents Events(Tunnels);
  Beta.SetObjectName("bravo");
  EXPECT_EQ(Events.Log,
            (std::vector<TEvent>{{"object", "bravo"}, {"object", "<list>"}, {"changed", "bravo"}}));
  EXPECT_EQ(Tunnels.FindItem("BRAVO"), &Beta);
  EXPECT_EQ(Tunnels.FindItem("beta"), nullptr);
  // The visible name was set at creation and does not follow a later change of the object name.
  EXPECT_EQ(Beta.GetVisibleName(), "beta");

  Events.Log.clear();
  // Setting a value that is already there raises no event, and neither does an empty name, which
  // leaves the old one in place.
  Beta.SetVisibleName("beta");
  Beta.SetObjectName("bravo");
  Beta.SetObjectName("");
  EXPECT_TRUE(Events.Log.empty());

  Beta.SetVisibleName("Bravo tunnel");
  EXPECT_EQ(Events.Log,
            (std::vector<TEvent>{{"object", "bravo"}, {"object", "<list>"}, {"changed", "bravo"}}));
  Events.Log.clear();
  // The port is not shown as a name in the list, so the "<list>" event of a rename is missing
  // here.
  static_cast<TTestTunnel&>(Beta).SetPort(8443);
  EXPECT_EQ(Events.Log, (std::vector<TEvent>{{"object", "bravo"}, {"changed", "bravo"}}));
}

TEST_F(Collections, IllegalNamesFromTheFileAreTakenWithACriticalLineLaterRefused)
{
  TCaptureLog Capture;
  // Add gives an item that has not been through the loaded hooks, as while a file is read. Its bad
  // name is kept and logged as critical, so that an existing configuration does not lose the
  // object.
  TConfigurableCollectionItem* FromFile = Tunnels.Add();
  FromFile->SetObjectName("bad<name");
  EXPECT_EQ(FromFile->GetObjectName(), "bad<name");
  ASSERT_EQ(Capture.Entries().size(), 1u);
  EXPECT_EQ(Capture.Entries()[0],
            std::make_pair(lsCritical,
                           std::string("The object name bad<name contains illegal characters. In future "
                                       "firmware releases, this object will be no longer created. Rename "
                                       "the object now!")));
  Capture.Clear();
  // This item is loaded, so the same kind of name is refused with an error and the old one stays.
  TConfigurableCollectionItem& Alpha = *Tunnels.FindItem("alpha");
  Alpha.SetObjectName("al:pha");
  EXPECT_EQ(Alpha.GetObjectName(), "alpha");
  EXPECT_EQ(Capture.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{
                {lsError,
                 "The object name supplied contains illegal characters. The object name can not be set."}}));
}

TEST_F(Collections, DuplicateUniqueKeysAreReportedOnLoadAndBothStay)
{
  TTestTunnelList Fresh(*Tree.Root->FVLANs);
  for (const char* Name : {"a", "b", "c"})
    Fresh.AddNewItem(Name, true);
  // Items 0 and 2 get the same address while item 1 keeps its default, so the expected log line
  // names the pair 0 and 2.
  static_cast<TTestTunnel*>(Fresh.GetItem(0))->SetAddress("10.0.0.1");
  static_cast<TTestTunnel*>(Fresh.GetItem(2))->SetAddress("10.0.0.1");
  TCaptureLog Capture;
  Fresh.RebuildUniqueKeyIndex();
  Fresh.Loaded();
  EXPECT_EQ(Capture.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{
                {lsDebug, "TTestTunnelList Duplicate Item found while loading Config: 0 and 2"}}));
  EXPECT_EQ(Fresh.Count(), 3);
}

TEST_F(Collections, BatchesRaiseOneChange)
{
  TEvents Events(Tunnels);
  // Events are held back until EndUpdate, which sends one for the list however many items were
  // added in between.
  Tunnels.BeginUpdate();
  Tunnels.Add();
  Tunnels.Add();
  EXPECT_TRUE(Events.Log.empty());
  Tunnels.EndUpdate();
  EXPECT_EQ(Events.Log, (std::vector<TEvent>{{"object", "<list>"}}));
  EXPECT_EQ(Tunnels.Count(), 5);
}

TEST_F(Collections, IterationAndTryLock)
{
  std::vector<std::string> Seen;
  // The walk yields items of the list's own type, so the loop needs no cast.
  for (TTestTunnel* Item : TItemWalk(Tunnels))
    Seen.push_back(Item->GetObjectName());
  EXPECT_EQ(Seen, Names());
  TTestVLANList Nothing;
  for ([[maybe_unused]] TConfigurableCollectionItem* Item : TItemWalk<>(Nothing))
    ADD_FAILURE() << "an empty list has nothing to walk";

  TTestVLANList Empty;
  EXPECT_EQ(Empty.GetFirst(), nullptr);
  // An iteration has to be ended even when GetFirst finds nothing, since the lock was taken all
  // the same.
  Empty.EndIteration();

  // Two promises fix the order: Locked tells that the other thread holds the lock before the
  // attempt is made, and Release keeps it held until the attempt is over.
  std::promise<void> Locked, Release;
  std::thread Holder(
      [&]
      {
        Tunnels.Lock();
        Locked.set_value();
        Release.get_future().wait();
        Tunnels.Unlock();
      });
  Locked.get_future().wait();
  // A value that is not null shows that the failed attempt itself sets the pointer to null. It
  // must not be dereferenced.
  TConfigurableCollectionItem* First = reinterpret_cast<TConfigurableCollectionItem*>(1);
  EXPECT_FALSE(Tunnels.TryLockFirst(First));
  EXPECT_EQ(First, nullptr);
  Release.set_value();
  Holder.join();
  ASSERT_TRUE(Tunnels.TryLockFirst(First));
  EXPECT_EQ(First, Tunnels.GetItem(0));
  // A successful TryLockFirst leaves the list locked, so it is paired with EndIteration.
  Tunnels.EndIteration();
}

// A walk gives the list's lock back however it ends: another thread takes
// it at once after a break, a return from inside the loop and an exception.
TEST_F(Collections, AnItemWalkGivesTheLockBackOnEveryWayOut)
{
  for (TTestTunnel* Item : TItemWalk(Tunnels))
    if (Item == Tunnels.GetItem(1))
      break;
  EXPECT_TRUE(LockFreeElsewhere()) << "break";
  // The return leaves from the middle of the loop, at the second item, so the lock has to be given
  // back by the end of the walk object and not by reaching the end of the list.
  auto Second = [&]() -> TTestTunnel*
  {
    for (TTestTunnel* Item : TItemWalk(Tunnels))
      if (Item == Tunnels.GetItem(1))
        return Item;
    return nullptr;
  };
  EXPECT_EQ(Second(), Tunnels.GetItem(1));
  EXPECT_TRUE(LockFreeElsewhere()) << "return";
  EXPECT_THROW(
      {
        for ([[maybe_unused]] TTestTunnel* Item : TItemWalk(Tunnels))
          throw std::runtime_error("walk failed");
      },
      std::runtime_error);
  EXPECT_TRUE(LockFreeElsewhere()) << "exception";
}

// The scoped form gives the lock back on every way out: a walk that throws
// must not leave the list locked for every later walker.
TEST_F(Collections, ATryIterationGivesTheLockBackEvenWhenTheWalkThrows)
{
  EXPECT_THROW(
      {
        TTryIteration Walk(Tunnels);
        ASSERT_TRUE(Walk.Locked());
        EXPECT_EQ(Walk.First(), Tunnels.GetItem(0));
        throw std::runtime_error("walk failed");
      },
      std::runtime_error);
  EXPECT_TRUE(LockFreeElsewhere());

  // Busy elsewhere: not locked, nothing to walk, nothing given back.
  std::promise<void> Locked, Release;
  std::thread Holder(
      [&]
      {
        // Holds the lock until the attempt below is over, in the same way as in the test of
        // TryLockFirst.
        Tunnels.Lock();
        Locked.set_value();
        Release.get_future().wait();
        Tunnels.Unlock();
      });
  Locked.get_future().wait();
  {
    // The block ends the failed walk while Holder still owns the lock. Its destructor must not
    // unlock, because this thread never got the lock.
    TTryIteration Walk(Tunnels);
    EXPECT_FALSE(Walk.Locked());
    EXPECT_EQ(Walk.First(), nullptr);
  }
  Release.set_value();
  Holder.join();
  // After the join the lock is free again, which also shows that the failed walk left it usable.
  TTryIteration Walk(Tunnels);
  EXPECT_TRUE(Walk.Locked());
}

TEST_F(Collections, ValidityOfAllItems)
{
  EXPECT_TRUE(Tunnels.AllItemsValid());
  std::string Name;
  EXPECT_TRUE(Tunnels.GetItemName(Tunnels.GetItem(1), Name));
  EXPECT_EQ(Name, "beta");
  TTestVLANList Other;
  // The item belongs to another list, so the lookup of its name reports failure even though the
  // pointer and the name are valid.
  TConfigurableCollectionItem* Foreign = Other.AddNewItem("x", true);
  EXPECT_FALSE(Tunnels.ContainsItem(Foreign));
  EXPECT_FALSE(Tunnels.GetItemName(Foreign, Name));
}

TEST_F(Collections, NewItemsOfALoadedCollectionGetHooksAndGroupsOfTheCollection)
{
  // The group is added before the item is created, because a new item takes its groups from the
  // collection at that time.
  Tunnels.GetAdminGroupsWrite()->Add("ops");
  auto* Tunnel = static_cast<TTestTunnel*>(Tunnels.AddNewItem("delta", true));
  // The new tunnel itself does not count as loaded, but its child does, as the hooks ran for the
  // children. Both get "ops" after "root".
  EXPECT_FALSE(Tunnel->GetIsLoaded());
  EXPECT_TRUE(Tunnel->GetChannels()->GetIsLoaded());
  EXPECT_EQ(Tunnel->GetAdminGroupsWrite()->ToVector(), (std::vector<std::string>{"root", "ops"}));
  EXPECT_EQ(Tunnel->GetChannels()->GetAdminGroupsWrite()->ToVector(),
            (std::vector<std::string>{"root", "ops"}));

  // Without the loaded hooks and without groups added to the list, the new item has "root" alone.
  TTestVLANList NotLoaded;
  TConfigurableCollectionItem* Item = NotLoaded.AddNewItem("v1", true);
  EXPECT_EQ(Item->GetAdminGroupsRead()->ToVector(), std::vector<std::string>{"root"});
}

} // namespace corvalin::test
