/*
 * Runs a TConfigurator over a small tree of settings objects and checks what callers see through
 * dotted paths such as EXAMPLE.PORT: values, rights, listings, saves, loads and batches. The
 * fixture builds the tree before a test body starts, and Tear and Build replace it when a test
 * needs to load what an earlier tree saved. Text passes between trees through the in-memory
 * storage, or through files in a temporary directory for the encryption tests. The configurator
 * holds plain pointers to the tree, the groups and the storage, so these have to outlive it.
 */
#include "config/atomicfilewrite.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/configuratoraccess.h"
#include "config/descriptionmarkup.h"
#include "config/examplesettings.h"
#include "config/passwordhash.h"
#include "foundation/programpaths.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

// Keeps the text in memory; a test can make loading fail.
class TMemoryStorage : public TConfigurationStorage
{
public:
  TMemoryStorage() : TConfigurationStorage("", "") {}
  void Load() override
  {
    // Throws before the counter is raised, so Loads counts only the loads that succeeded.
    if (FailLoad)
      throw std::system_error(ENOENT, std::generic_category(), "no file");
    ++Loads;
  }
  // Only counts the call and reports success. The text itself stays in the base class, where the
  // tests read it back with GetText.
  bool Save() override
  {
    ++Saves;
    return true;
  }

  bool FailLoad = false;
  // Build loads twice, so a fresh fixture shows 2 here.
  int32_t Loads = 0;
  // How tests see whether a save took place. It adds up over a test, so compare it with an earlier
  // value or with the total expected so far.
  int32_t Saves = 0;
};

// Fills the buffer with a fixed sequence in place of random bytes, so that whatever is derived
// from it repeats from run to run. Index 0 gives 1, index 1 gives 8 and index 36 gives 253; index
// 37 gives 260, which the cast wraps to 4.
void FixedFill(uint8_t* Buffer, size_t Length)
{
  for (size_t I = 0; I < Length; ++I)
    Buffer[I] = static_cast<uint8_t>(I * 7 + 1);
}

// gtest constructs a new fixture for each test, so tests share no tree, directory or storage. What
// they do share is process-wide: the number of password hash iterations and the published rights
// groups. A test that changes more of that kind must put it back itself.
class ConfiguratorTest : public ::testing::Test
{
protected:
  ConfiguratorTest()
  {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/configurator.XXXXXX";
    Directory = ::mkdtemp(Template);
    // Has no extension: the tests append .xml for the plain file, .bin for the encrypted one and
    // .bin.bad for the copy of a damaged one.
    Base = Directory + "/config-ng";
    // Has to come before Build, because the first load already creates the root account. A low
    // count keeps the hashing of test passwords quick.
    SetPasswordHashIterations(4);
    Build();
  }
  ~ConfiguratorTest() override
  {
    // The tree goes first, while the directory it was given a path in still exists.
    Tear();
    SetPasswordHashIterations(DefaultPasswordHashIterations);
    DeleteDirectoryTree(Directory);
  }

  // A tree as the daemon starts it: bound, loaded without and then with
  // applying, bound again.
  void Build(TConfigurationStorage* With = nullptr)
  {
    // Created before the master, which takes a reference to the groups, and before the
    // configurator, which takes a pointer.
    Groups = std::make_unique<TAdminRightsGroupCollection>();
    GroupsPublished.Publish(ProcessAdminGroups(), Groups.get());
    Master = std::make_unique<TTestMaster>(*Groups);
    // This and the random fill are set before the loads below, since loading an empty
    // configuration creates root. The path keeps the password file inside the test directory.
    Users().SetInitialPasswordFile(Directory + "/rootpassword");
    Users().SetRandomFill(FixedFill);
    Config = std::make_unique<TConfigurator>(Master.get());
    Config->SetRightsGroups(Groups.get());
    // Without an argument the fixture's own storage is used. A storage passed in stays the
    // caller's property, and the configurator keeps its address, so a test with a local storage
    // must call Tear before that local goes out of scope.
    Config->SetStorage(With ? With : &Storage);
    Config->Rebind();
    Config->Load(false);
    Config->Rebind();
    Config->Load(true);
    Config->Rebind();
  }
  // Drops the users before what they use: the configurator points to the master and the groups,
  // and the master refers to the groups. Tests call this early and the destructor calls it again;
  // reset on an empty unique_ptr does nothing.
  void Tear()
  {
    Config.reset();
    Master.reset();
    Groups.reset();
    GroupsPublished.Reset();
  }

  // root in root; alice in ops (may change EXAMPLE), bob in audit (may
  // read it); carol in no group; LOGGING is for root only.
  void AddPeople() { test::AddPeople(*Config, *Master); }

  // The text of a tree saved, loaded and saved again: time stamps of the
  // accounts do not survive a load, everything else does.
  std::string SettledText()
  {
    Config->Save();
    const std::string First = Storage.GetText();
    Tear();
    // Has to be set before Build, whose loads read the text the storage holds at that moment.
    Storage.SetText(First);
    Build();
    Config->Save();
    return Storage.GetText();
  }

  // The settled text of the tree as an older plain file; the tree is torn
  // down. The base path of the configuration files.
  std::string PlainFileOfTheTree()
  {
    const std::string Text = SettledText();
    std::string Error;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function
    // must return a string.
    EXPECT_TRUE(WriteFileInPlace(Base + ".xml", Text, Error)) << Error;
    Tear();
    return Text;
  }
  // Opens the disk storage at Base with the same code and fill on each call, so a later call can
  // read what an earlier one wrote. When only the plain .xml file is there, the call itself
  // converts it to .bin.
  std::unique_ptr<TConfigurationDiskStorage> EncryptedStorage()
  {
    return CreateConfigurationStorage(Base, true, true, "TESTCODE", FixedFill);
  }

  // The list belongs to the current master, so a reference kept across Tear or Build dangles.
  TAdminUserList& Users() { return *Master->FAdmin->GetUsers(); }

  std::string Directory;
  std::string Base;
  // Tear leaves this alone, so it outlives a tree and can feed the next one.
  TMemoryStorage Storage;
  // The owners are declared in the order Build fills them. Members are destroyed in reverse, so
  // this order too drops the configurator before the master and the master before the groups.
  std::unique_ptr<TAdminRightsGroupCollection> Groups;
  TPublishGuard<TConfigurableCollection> GroupsPublished;
  std::unique_ptr<TTestMaster> Master;
  std::unique_ptr<TConfigurator> Config;
};

TEST_F(ConfiguratorTest, LoadingAnEmptyConfigurationCreatesRoot)
{
  // The constructor has already run Build, with one load that does not apply and one that does.
  EXPECT_EQ(Storage.Loads, 2);
  EXPECT_NE(Users().FindUser("root"), nullptr);
  EXPECT_TRUE(Groups->IsUserInGroup("root", "root"));
  EXPECT_TRUE(Config->PathExists("ADMINRIGHTS.USERS.ROOT"));
  // Goes with the applying load: in the import test at the end, an import without applying leaves
  // the flag false.
  EXPECT_TRUE(Master->FExample->GetIsLoaded());
}

TEST_F(ConfiguratorTest, AccessFollowsTheGroups)
{
  AddPeople();
  // The columns are user, path, may read and may write. User names match in any case. An unknown
  // property is judged by the rights on its object, so alice passes for EXAMPLE.NOSUCH and carol
  // does not, while a path with no object behind it is refused even to root. The empty path is the
  // top of the tree, which alice may read but not write.
  const TAccessCase Cases[] = {
      {"root", "EXAMPLE.PORT", true, true},
      {"root", "LOGGING.PORT", true, true},
      {"alice", "EXAMPLE.PORT", true, true},
      {"ALICE", "EXAMPLE", true, true},
      {"alice", "LOGGING.PORT", false, false},
      {"bob", "EXAMPLE.PORT", true, false},
      {"bob", "LOGGING.PORT", false, false},
      {"carol", "EXAMPLE.PORT", false, false},
      {"", "EXAMPLE.PORT", false, false},
      {"alice", "EXAMPLE.NOSUCH", true, true},
      {"carol", "EXAMPLE.NOSUCH", false, false},
      {"root", "", true, true},
      {"alice", "", true, false},
      {"root", "NO.SUCH.PATH", false, false},
  };
  // Gives the .PORT rows a value of their own, 1001 for the first up to 1008 for the eighth, so a
  // write that went through differs from what was there before. The other rows pass an empty
  // value.
  int32_t Port = 1000;
  for (const TAccessCase& Case : Cases)
    ExpectAccess(*Config, Case, Case.Path.ends_with(".PORT") ? std::to_string(++Port) : "");
}

TEST_F(ConfiguratorTest, ToolsReachItThroughTheAccessInterface)
{
  AddPeople();
  TConfiguratorAccessOf<TConfigurator> Access(*Config);
  EXPECT_EQ(Access.FindObject("EXAMPLE"), Master->FExample.get());
  // The interface answers with its own constant, where the configurator itself answers tkClass for
  // the same path.
  EXPECT_EQ(Access.GetPropertyTypeKind("EXAMPLE"), ConfigTypeKindObject);
  EXPECT_TRUE(Access.HasReadAccess("EXAMPLE", "bob"));
  EXPECT_FALSE(Access.HasWriteAccess("EXAMPLE", "bob"));
  EXPECT_TRUE(Access.HasWriteAccess("EXAMPLE", "alice"));
}

TEST_F(ConfiguratorTest, RightsGroupsAreNeededForEveryCheck)
{
  // Without groups there is nothing to decide by, and the answer has to be a refusal: even root,
  // who can normally read this port, gets nothing.
  Config->SetRightsGroups(nullptr);
  EXPECT_FALSE(Config->HasReadAccess("EXAMPLE.PORT", "root"));
  std::string Value;
  EXPECT_FALSE(Config->GetValueChecked("EXAMPLE.PORT", "root", Value));
}

TEST_F(ConfiguratorTest, PasswordsAreNeverReadable)
{
  AddPeople();
  for (const char* Path : {"ADMINRIGHTS.ROOTPASSWORD", "ADMINRIGHTS.USERS.ALICE.PASSWORD"})
  {
    SCOPED_TRACE(Path);
    EXPECT_EQ(Config->GetValue(Path), "");
    EXPECT_FALSE(Config->IsPropertyReadable(Path));
    EXPECT_TRUE(Config->IsPropertyWritable(Path));
    // Starts out non-empty so that the check below shows a refused read clears the caller's string
    // rather than leaving it as it was.
    std::string Value = "x";
    EXPECT_FALSE(Config->GetValueChecked(Path, "root", Value));
    EXPECT_EQ(Value, "");
  }
  EXPECT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.ALICE.PASSWORD", "Alice-2", "root"));
  EXPECT_TRUE(Users().CheckPassword("alice", "Alice-2"));
  // An account gives its owner no right to change it through a path. That Alice-2 still works
  // afterwards shows the refusal came before the setter ran.
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.USERS.ALICE.PASSWORD", "Alice-3", "alice"));
  EXPECT_TRUE(Users().CheckPassword("alice", "Alice-2"));

  // Listed as something that can be set, not read.
  TStringList List;
  Config->DumpObject("ADMINRIGHTS.USERS.ALICE", dkActions, "", "root", false, &List);
  EXPECT_NE(List.IndexOf("PASSWORD"), -1);
  // The same list is passed again and has to be refilled, not extended; otherwise PASSWORD from
  // the first dump would still be found.
  Config->DumpObject("ADMINRIGHTS.USERS.ALICE", dkProperties, "", "root", false, &List);
  EXPECT_EQ(List.IndexOf("PASSWORD"), -1);
  EXPECT_NE(List.IndexOf("USERNAME"), -1);
}

TEST_F(ConfiguratorTest, ObjectPathsAndUnknownPaths)
{
  // A path to an object, or the empty path, has no value of its own and reads as an empty string,
  // not as an error.
  EXPECT_EQ(Config->GetValue("EXAMPLE"), "");
  EXPECT_EQ(Config->GetValue(""), "");
  EXPECT_FALSE(Config->IsPropertyWritable("EXAMPLE"));
  EXPECT_FALSE(Config->IsPropertyReadable("EXAMPLE"));
  EXPECT_EQ(Config->GetPropertyTypeKind("EXAMPLE"), tkClass);
  EXPECT_EQ(Config->GetPropertyTypeKind("EXAMPLE.NOSUCH"), tkUnknown);
  EXPECT_EQ(Config->GetPropertyTypeKind("EXAMPLE.PORT"), tkInteger);
  EXPECT_EQ(Config->GetPropertyTypeName("EXAMPLE.PORT"), "LongInt");
  EXPECT_EQ(Config->GetPropertyTypeName("EXAMPLE"), "");
  EXPECT_EQ(Config->GetObjectName("EXAMPLE"), "example");
  EXPECT_EQ(Config->GetObjectName("EXAMPLE.PORT"), "");
  // The counts answer -1 for an unknown path, which keeps it apart from an object that has nothing
  // to count.
  EXPECT_EQ(Config->GetPropertyCount("NO.SUCH"), -1);
  EXPECT_EQ(Config->GetChildObjectCount("NO.SUCH"), -1);
  EXPECT_FALSE(Config->PathExists("EXAMPLE.NOSUCH"));
  EXPECT_TRUE(Config->PathExists("example.port"));
  // The minimum is NaN when the path names no property. NaN never compares equal, not even to
  // itself, hence isnan and not EXPECT_EQ. The maximum of an unknown path is 0 instead, so only
  // the minimum tells the caller that there is no range.
  EXPECT_TRUE(std::isnan(Config->GetMinValue("EXAMPLE")));
  EXPECT_TRUE(std::isnan(Config->GetMinValue("NO.SUCH")));
  EXPECT_EQ(Config->GetMaxValue("NO.SUCH"), 0);
  EXPECT_EQ(Config->GetMinValue("EXAMPLE.PORT"), 1);
  EXPECT_EQ(Config->GetMaxValue("EXAMPLE.PORT"), 65535);
  EXPECT_EQ(Config->GetVisibleName("EXAMPLE.APPLYSETTINGS"), "Apply");
  EXPECT_EQ(Config->GetVisibleName("LOGGING"), "Logging");
  EXPECT_EQ(Config->GetCollection("EXAMPLE.SERVERS"), Master->FExample->GetServers());
  EXPECT_EQ(Config->GetCollection("EXAMPLE"), nullptr);
  EXPECT_EQ(Config->GetCollection("EXAMPLE.ADMINGROUPSREAD"), Master->FExample->GetAdminGroupsRead());
  EXPECT_EQ(Config->GetCollection("EXAMPLE.PORT"), nullptr);
  // A path ending in a property leads to the object that owns it. FindObjectAndProperty also hands
  // back the last part, in the caller's spelling: Port, not PORT.
  EXPECT_EQ(Config->FindObject("EXAMPLE.PORT"), Master->FExample.get());
  std::string Rest;
  EXPECT_EQ(Config->FindObjectAndProperty("Example.Port", Rest), Master->FExample.get());
  EXPECT_EQ(Rest, "Port");

  auto Values = Config->GetEnumValues("EXAMPLE.FACILITY");
  // ASSERT, because the next line goes through the pointer.
  ASSERT_NE(Values, nullptr);
  EXPECT_EQ(Values->ToVector(), (std::vector<std::string>{"efKernel", "efUser", "efDaemon", "efLocal0"}));
  EXPECT_EQ(Config->GetEnumValues("EXAMPLE.PORT"), nullptr);

  int32_t Count = Config->GetPropertyCount("EXAMPLE");
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Count; ++I)
    Names.push_back(Config->GetPropertyName("EXAMPLE", I));
  EXPECT_EQ(Names,
            (std::vector<std::string>{"OBJECTNAME", "VISIBLENAME", "ADMINGROUPSWRITE", "ADMINGROUPSREAD",
                                      "ENABLED", "PORT", "FACILITY", "SERVERS", "APPLYSETTINGS"}));
  // The children are the class-typed entries of the property list: the two group lists and
  // SERVERS. Index 2 is therefore the last valid one; an index outside the range gives an empty
  // name, as the checks with Count and -1 show.
  ASSERT_EQ(Config->GetChildObjectCount("EXAMPLE"), 3);
  EXPECT_EQ(Config->GetChildObjectName("EXAMPLE", 2), "SERVERS");
  EXPECT_EQ(Config->GetPropertyName("EXAMPLE", Count), "");
  EXPECT_EQ(Config->GetChildObjectName("EXAMPLE", -1), "");
  EXPECT_EQ(Config->GetPropertyName("NO.SUCH", 0), "");
}

TEST_F(ConfiguratorTest, ReadOnlyObjectsStillTakeValuesButReportIt)
{
  Master->FExample->SetReadOnly(true);
  EXPECT_FALSE(Config->IsPropertyWritable("EXAMPLE.PORT"));
  EXPECT_TRUE(Config->IsPropertyReadable("EXAMPLE.PORT"));
  // SetValue goes past the read-only flag, while SetValueChecked honours it even for root. So the
  // port takes 600 here and the 700 below is refused.
  Config->SetValue("EXAMPLE.PORT", "600");
  EXPECT_EQ(Master->FExample->GetPort(), 600);
  EXPECT_FALSE(Config->SetValueChecked("EXAMPLE.PORT", "700", "root"));
  EXPECT_EQ(Master->FExample->GetPort(), 600);
  EXPECT_EQ(Config->GetDescription("EXAMPLE.PORT"),
            "UDP port of the servers." + Master->FExample->GetReadOnlyNote());
}

TEST_F(ConfiguratorTest, NewItemsAreReachableAtOnce)
{
  // ADDITEM is a property that acts when it is written: the value is the name of the item to
  // create.
  Config->SetValue("EXAMPLE.SERVERS.ADDITEM", "srv1");
  EXPECT_TRUE(Config->PathExists("EXAMPLE.SERVERS.SRV1.ADDRESS"));
  EXPECT_EQ(Master->FExample->GetServers()->Items(0)->GetObjectPath(), "EXAMPLE.SERVERS.OBJECT__0");
  Config->SetValue("EXAMPLE.SERVERS.srv1.ADDRESS", "10.0.0.1");
  // Reading by position finds the same item, yet does not turn its path back into OBJECT__0.
  EXPECT_EQ(Config->GetValue("EXAMPLE.SERVERS.OBJECT__0.ADDRESS"), "10.0.0.1");
  EXPECT_EQ(Master->FExample->GetServers()->Items(0)->GetObjectPath(), "EXAMPLE.SERVERS.srv1")
      << "paths below the parent are assigned as the caller wrote it";
  Config->SetValue("EXAMPLE.SERVERS.DELETEITEM", "srv1");
  EXPECT_FALSE(Config->PathExists("EXAMPLE.SERVERS.SRV1"));
}

TEST_F(ConfiguratorTest, SavesAfterEachValueWithAutoSaveAndOnceForABatch)
{
  Config->SetValue("EXAMPLE.PORT", "515");
  EXPECT_EQ(Storage.Saves, 0);
  Config->SetAutoSave(true);
  Config->SetValue("EXAMPLE.PORT", "516");
  EXPECT_EQ(Storage.Saves, 1);
  // PORT sits two levels below CONFIGURATION at two spaces a level, hence four spaces, and lines
  // end in CR LF.
  EXPECT_NE(Storage.GetText().find("    <PORT>516</PORT>\r\n"), std::string::npos);
  // rfind from position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(Storage.GetText().rfind("<CONFIGURATION>\r\n", 0), 0u);

  {
    // The batch makes its save when it goes out of scope, so the braces matter. Two values and an
    // explicit Save inside it raise the count by one, from 1 to 2.
    TConfiguratorBatch Batch(*Config, false);
    Config->SetValue("EXAMPLE.PORT", "517");
    Config->SetValue("EXAMPLE.PORT", "518");
    Config->Save();
    EXPECT_EQ(Storage.Saves, 1);
    EXPECT_TRUE(Config->GetAutoSave()) << "a batch leaves the configured flag alone";
  }
  EXPECT_EQ(Storage.Saves, 2);
  EXPECT_NE(Storage.GetText().find("<PORT>518</PORT>"), std::string::npos);

  {
    TConfiguratorBatch Batch(*Config, false);
    Config->SetValue("EXAMPLE.PORT", "519");
    Batch.DropSave();
  }
  EXPECT_EQ(Storage.Saves, 2) << "a dropped save is not made";
}

// A save writes the whole tree (tens of milliseconds on the appliance):
// a value the setter refused or that changes nothing is not worth one, while
// anything the setter did change, on the object or elsewhere, is saved.
TEST_F(ConfiguratorTest, SavesOnlyWhatTheSetterChanged)
{
  Config->SetAutoSave(true);
  struct TCase
  {
    const char* Path;
    const char* Value;
    int32_t Saves;
    const char* Why;
  };
  // The rows run in order on one tree and build on each other. The port stays at its default 514
  // through the refused values, which is why writing 514 counts as no change, and srv1 has to be
  // added before its address can be set.
  const TCase Cases[] = {
      {"EXAMPLE.PORT", "70000", 0, "a value out of range keeps the old one"},
      {"EXAMPLE.PORT", "not a number", 0, "a text that is no number keeps the old one"},
      {"EXAMPLE.PORT", "514", 0, "the value it already holds"},
      {"EXAMPLE.APPLYSETTINGS", "True", 1,
       "an instruction (no getter): what it did cannot be seen, and callers rely on its save"},
      {"EXAMPLE.PORT", "515", 1, "a new value"},
      {"EXAMPLE.SERVERS.ADDITEM", "srv1", 1, "an instruction that adds an item"},
      {"EXAMPLE.SERVERS.srv1.ADDRESS", "10.0.0.1", 1, "a value of the new item"},
      {"EXAMPLE.SERVERS.DELETEITEM", "srv1", 1, "an instruction that deletes one"},
  };
  for (const TCase& Case : Cases)
  {
    const int32_t Before = Storage.Saves;
    Config->SetValue(Case.Path, Case.Value);
    EXPECT_EQ(Storage.Saves - Before, Case.Saves) << Case.Why;
  }
  EXPECT_EQ(Master->FExample->GetPort(), 515);
  EXPECT_EQ(Master->FExample->GetApplyCount(), 1) << "the instruction still ran";
  EXPECT_NE(Storage.GetText().find("<PORT>515</PORT>"), std::string::npos);
}

// Another thread's change while a batch is open waits for the lock and is
// saved then: the batch never makes it skip its save.
TEST_F(ConfiguratorTest, AnotherThreadsChangeDuringABatchIsSavedAfterIt)
{
  // Done before auto save is switched on, so that it does not count as a save.
  Config->SetValue("EXAMPLE.SERVERS.ADDITEM", "srv1");
  Config->SetAutoSave(true);
  std::thread Other;
  {
    TConfiguratorBatch Batch(*Config, true);
    // The batch holds the lock, so this call cannot change or save anything until the scope ends,
    // however early the thread starts. The batch's own thread can still set values, since the lock
    // lets its holder in again.
    Other = std::thread([&] { Config->SetValue("EXAMPLE.PORT", "600"); });
    Config->SetValue("EXAMPLE.SERVERS.DELETEITEM", "srv1");
    EXPECT_EQ(Storage.Saves, 0);
  }
  // Joined only after the batch is gone. Inside the scope this would wait forever, as the other
  // thread is itself waiting for the batch's lock.
  Other.join();
  // One save by the batch at its end and one by the other thread's own change.
  EXPECT_EQ(Storage.Saves, 2);
  EXPECT_NE(Storage.GetText().find("<PORT>600</PORT>"), std::string::npos);
  EXPECT_EQ(Storage.GetText().find("srv1"), std::string::npos);
  EXPECT_FALSE(Config->InBatch());
}

// Deleting items in a batch that holds the views: no path reaches a freed
// item while it runs (the list's items drop out of the view at the first
// deletion), and the survivors come back, bound once, at its end.
TEST_F(ConfiguratorTest, ABatchOfDeletionsLeavesNoPathToAFreedItem)
{
  auto* Servers = Master->FExample->GetServers();
  for (int32_t I = 0; I < 6; ++I)
    Config->SetValue("EXAMPLE.SERVERS.ADDITEM", "extra" + std::to_string(I));
  // Taken before the first deletion, because a deleted item can no longer be asked for its name.
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Servers->Count(); ++I)
    Names.push_back(Servers->Items(I)->GetObjectName());
  ASSERT_EQ(Names.size(), 6u);
  // Every way a path can name an item, by name, position and index.
  auto EveryPath = [&]
  {
    std::vector<std::string> Paths;
    for (size_t I = 0; I < Names.size(); ++I)
      for (const std::string& Leaf :
           {Names[I], "OBJECT__" + std::to_string(I), "ITEMS[" + std::to_string(I) + "]"})
        Paths.push_back("EXAMPLE.SERVERS." + Leaf);
    return Paths;
  };
  // Read afresh at each check, since a deletion shortens the list and moves the later items down.
  auto Live = [&]
  {
    std::vector<const TPersistent*> Items;
    for (int32_t I = 0; I < Servers->Count(); ++I)
      Items.push_back(Servers->Items(I));
    return Items;
  };
  // "ITEMS[n]" past the items reaches the list's class-typed properties
  // (for one that is not configurable, the list itself).
  std::vector<const TPersistent*> Held{Servers};
  for (const TPropertyInfo& Info : Servers->Properties())
    if (Info.Kind() == tkClass)
      Held.push_back(Info.GetObject(*Servers));
  // Goes through 18 paths, three for each of the six original items, so names already deleted and
  // positions now past the end are tried as well. Finding nothing is accepted; finding an object
  // that is neither in the list nor held by it is not.
  auto ExpectOnlyLiveItems = [&](const std::string& When)
  {
    std::vector<const TPersistent*> Items = Live();
    Items.insert(Items.end(), Held.begin(), Held.end());
    // Compares addresses only, so a pointer that may be stale is never followed.
    auto IsLive = [&](const TPersistent* Object)
    { return std::find(Items.begin(), Items.end(), Object) != Items.end(); };
    for (const std::string& Path : EveryPath())
      if (const TPersistent* Found = Config->FindObject(Path))
      {
        EXPECT_TRUE(IsLive(Found)) << When << ": " << Path << " reaches a freed item";
        // EXPECT does not stop the test, so this second check keeps GetValue away from an object
        // that has just failed the first.
        if (IsLive(Found))
          Config->GetValue(Path + ".ADDRESS");
      }
    Config->ForEachItemView("EXAMPLE.SERVERS", [&](int32_t, TRTTIManager& View)
                            { EXPECT_TRUE(IsLive(View.GetRTTIObject())) << When << ": a listed view"; });
    // The names are not compared. The calls are there to go through the child views, which a stale
    // entry would turn into a read of freed memory.
    for (int32_t I = 0, N = Config->GetChildObjectCount("EXAMPLE.SERVERS"); I < N; ++I)
      Config->GetVisibleName("EXAMPLE.SERVERS." + Config->GetChildObjectName("EXAMPLE.SERVERS", I));
  };
  {
    TConfiguratorBatch Batch(*Config, true);
    // The condition tests first and then counts down, so the body sees 5, 4, 3, 2 and 1. With 3
    // skipped, extra0 and extra3 are left. Going from the back keeps the lower positions steady.
    for (size_t I = Names.size(); I-- > 1;)
    {
      if (I == 3)
        continue;
      Config->SetValue("EXAMPLE.SERVERS.DELETEITEM", Names[I]);
      ExpectOnlyLiveItems("after deleting " + Names[I]);
    }
  }
  ExpectOnlyLiveItems("after the batch");
  ASSERT_EQ(Servers->Count(), 2);
  for (size_t Kept : {size_t{0}, size_t{3}})
    EXPECT_EQ(Config->FindObject("EXAMPLE.SERVERS." + Names[Kept]), Live()[Kept == 0 ? 0 : 1]);
  // With 1, 2, 4 and 5 gone, extra3 has moved from position 3 to 1. Position 1 has to find it,
  // position 2 finds nothing, and its path has to name the new place.
  EXPECT_EQ(Config->FindObject("EXAMPLE.SERVERS.OBJECT__1"), Live()[1]);
  EXPECT_EQ(Config->FindObject("EXAMPLE.SERVERS.OBJECT__2"), nullptr);
  EXPECT_EQ(Servers->Items(1)->GetObjectPath(), "EXAMPLE.SERVERS.OBJECT__1");
  EXPECT_FALSE(Config->PathExists("EXAMPLE.SERVERS." + Names[1]));
}

TEST_F(ConfiguratorTest, LoadingAppliesTheStoredText)
{
  AddPeople();
  Config->SetValue("EXAMPLE.PORT", "999");
  Config->SetValue("EXAMPLE.FACILITY", "efDaemon");
  Config->SetValue("EXAMPLE.SERVERS.ADDITEM", "srv");
  const std::string Text = SettledText();
  EXPECT_EQ(Text.find("<LASTLOGIN>Never"), std::string::npos);

  Tear();
  Storage.SetText(Text);
  Build();
  EXPECT_EQ(Master->FExample->GetPort(), 999);
  EXPECT_EQ(Master->FExample->GetFacility(), efDaemon);
  EXPECT_EQ(Master->FExample->GetServers()->Count(), 1);
  EXPECT_TRUE(Users().CheckPassword("alice", "alice-pw"));
  EXPECT_TRUE(Config->HasWriteAccess("EXAMPLE.PORT", "alice"));
  EXPECT_FALSE(Config->HasWriteAccess("EXAMPLE.PORT", "bob"));
  Config->Save();
  // The text survives another load and save unchanged. This holds because SettledText has already
  // put it through one load, which is where the time stamps change.
  EXPECT_EQ(Storage.GetText(), Text);
}

TEST_F(ConfiguratorTest, LoadWithoutTheRootElementChangesNothing)
{
  Config->SetValue("EXAMPLE.PORT", "600");
  // Well-formed, but not under CONFIGURATION. The port must keep 600: neither the 700 found here
  // nor the default of 514.
  Storage.SetText("<OTHER>\r\n  <EXAMPLE><PORT>700</PORT></EXAMPLE>\r\n</OTHER>\r\n");
  Config->Load(true);
  EXPECT_EQ(Master->FExample->GetPort(), 600);
}

TEST_F(ConfiguratorTest, StorageErrorsReachTheCallerAndReleaseTheLock)
{
  Storage.FailLoad = true;
  EXPECT_THROW(Config->Load(false), std::system_error);
  bool Taken = false;
  // Tried from another thread because the thread that holds the lock may take it again, so a lock
  // left behind by the failed load would not show here.
  std::thread Other(
      [&]
      {
        Taken = Config->TryLock();
        if (Taken)
          Config->Unlock();
      });
  Other.join();
  EXPECT_TRUE(Taken);

  // The opposite case: the lock is held until the thread has finished, so Taken must change from
  // true to false. It shows that TryLock can tell the two apart.
  Config->Lock();
  std::thread Blocked([&] { Taken = Config->TryLock(); });
  Blocked.join();
  Config->Unlock();
  EXPECT_FALSE(Taken);
}

TEST_F(ConfiguratorTest, OlderPlainFileIsConvertedAndTheEncryptedFileLoadsBackIdentical)
{
  AddPeople();
  Config->SetValue("EXAMPLE.PORT", "4242");
  Config->SetValue("LOGGING.SERVERS.ADDITEM", "remote");
  Config->SetValue("LOGGING.SERVERS.REMOTE.ADDRESS", "192.0.2.1");
  const std::string Text = PlainFileOfTheTree();
  auto Converted = EncryptedStorage();
  // access gives 0 for a file that exists and -1 for one that does not, so the new file is there
  // and the plain one is gone.
  EXPECT_NE(::access((Base + ".bin").c_str(), F_OK), -1);
  EXPECT_EQ(::access((Base + ".xml").c_str(), F_OK), -1);
  const std::string Raw = ReadWholeFile(Base + ".bin");
  EXPECT_EQ(Raw.find("CONFIGURATION"), std::string::npos);
  EXPECT_EQ(Raw.find("alice"), std::string::npos);
  Build(Converted.get());
  EXPECT_EQ(Master->FExample->GetPort(), 4242);
  EXPECT_TRUE(Users().CheckPassword("bob", "bob-pw"));
  // Switched on and off again, so the tree ends where it began and the saved text can be compared
  // with the original.
  Config->SetValue("EXAMPLE.ENABLED", "True");
  Config->SetValue("EXAMPLE.ENABLED", "False");
  Config->Save();
  EXPECT_EQ(Converted->GetText(), Text);

  Tear();
  // Only the .bin file is left by now, so this tree gets its contents from the encrypted file
  // alone.
  auto Encrypted = EncryptedStorage();
  Build(Encrypted.get());
  EXPECT_EQ(Config->GetValue("LOGGING.SERVERS.OBJECT__0.ADDRESS"), "192.0.2.1");
  Config->Save();
  EXPECT_EQ(Encrypted->GetText(), Text);
  // The two storages are locals and go before the fixture does, so the tree that points to one of
  // them has to go first.
  Tear();
}

TEST_F(ConfiguratorTest, AnUndecodableFileIsNeverReplacedByTheDefaults)
{
  Config->SetValue("EXAMPLE.PORT", "4242");
  PlainFileOfTheTree();
  // Called for its effect only: it converts the plain file, and the returned storage is dropped at
  // once.
  EncryptedStorage();
  std::string Error;
  std::string Damaged = ReadWholeFile(Base + ".bin");
  // Flips a single bit in the middle, so the file keeps its length and most of its contents but no
  // longer decodes.
  Damaged[Damaged.size() / 2] ^= 1;
  ASSERT_TRUE(WriteFileInPlace(Base + ".bin", Damaged, Error)) << Error;

  TCaptureLog Log;
  // Hides the fixture's member of the same name. The log capture above has to exist already, or
  // the message would be missed.
  auto Storage = EncryptedStorage();
  Build(Storage.get());
  EXPECT_TRUE(Log.Contains("Unable to load config file - error 4"));
  EXPECT_EQ(Master->FExample->GetPort(), 514) << "the tree keeps its defaults";
  Config->SetAutoSave(true);
  Config->SetValue("EXAMPLE.PORT", "4343");
  Config->Save();
  // Auto save and an explicit Save both ran after the failed load, and the file must still hold
  // the damaged bytes, not a tree of defaults.
  EXPECT_EQ(ReadWholeFile(Base + ".bin"), Damaged);
  EXPECT_EQ(ReadWholeFile(Base + ".bin.bad"), Damaged);
  Tear();
}

TEST_F(ConfiguratorTest, DescriptionsAsHTMLAndText)
{
  EXPECT_EQ(Config->GetDescriptionHTML("EXAMPLE"), "<p>Sends the log to <b>remote servers</b>.</p>");
  EXPECT_EQ(Config->GetDescriptionText("EXAMPLE"), "Sends the log to remote servers.");

  struct TCase
  {
    std::string Text;
    std::string HTML;
    std::string Plain;
  };
  // A link tag that is never closed stays in the HTML as literal text but disappears from the
  // plain text. The two characters backslash and n end a paragraph in HTML and become a space in
  // plain text. The degree sign's literals are split before the C, because C is a hexadecimal
  // digit and would otherwise be read as part of the \xB0 escape.
  const TCase Cases[] = {
      {"See [a]http://x/[/a] now", "<p>See <a href=\"http://x/\" target=\"_blank\">http://x/</a> now</p>",
       "See http://x/ now"},
      {"[a]alone", "<p>[a]alone</p>", "alone"},
      {"[a]u[/a] and [a]v", "<p><a href=\"u\" target=\"_blank\">u</a> and [a]v</p>", "u and v"},
      {"one\\ntwo", "<p>one</p><p>two</p>", "one two"},
      {"[i]x[/i][b]y[/b]", "<p><i>x</i><b>y</b></p>", "xy"},
      {"20 \xC2\xB0"
       "C",
       "<p>20 &deg;C</p>",
       "20 \xC2\xB0"
       "C"},
      {"", "<p></p>", ""},
  };
  for (const TCase& Case : Cases)
  {
    EXPECT_EQ(DescriptionToHTML(Case.Text), Case.HTML) << Case.Text;
    EXPECT_EQ(DescriptionToText(Case.Text), Case.Plain) << Case.Text;
  }
}

TEST_F(ConfiguratorTest, DumpObjectListsWhatTheUserMaySee)
{
  AddPeople();
  TStringList List;
  // The filter is a prefix in any case and applies to names and, with the flag set, to the quoted
  // visible names as well, so EN finds both forms of one property.
  Config->DumpObject("EXAMPLE", dkActions | dkProperties | dkChildren, "EN", "", true, &List);
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"ENABLED", "\"Enabled\""}));

  Config->DumpObject("EXAMPLE", 7, "lo", "", true, &List);
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"\"Log servers\""}));

  // An empty user lifts the rights filter here, unlike in the access checks, where it is refused.
  // The result is the full list for the others to be compared with: actions first, then
  // properties, then children.
  Config->DumpObject("EXAMPLE", 7, "", "", false, &List);
  EXPECT_EQ(List.ToVector(),
            (std::vector<std::string>{"APPLYSETTINGS", "ENABLED", "PORT", "FACILITY", "SERVERS"}));

  Config->DumpObject("EXAMPLE", 7, "", "alice", false, &List);
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"APPLYSETTINGS", "ENABLED", "PORT", "FACILITY"}))
      << "the server list keeps its own groups";

  Config->DumpObject("EXAMPLE", 7, "", "bob", false, &List);
  EXPECT_EQ(List.ToVector(), (std::vector<std::string>{"ENABLED", "PORT", "FACILITY"}))
      << "no actions without write access";

  Config->DumpObject("EXAMPLE", 7, "", "carol", false, &List);
  EXPECT_EQ(List.GetCount(), 0);
  Config->DumpObject("EXAMPLE.ADMINGROUPSREAD", 7, "", "", false, &List);
  EXPECT_EQ(List.GetCount(), 0);
  // Passing no list must simply return; there is no result to check.
  Config->DumpObject("EXAMPLE", 7, "", "", false, nullptr);
}

TEST_F(ConfiguratorTest, ExportAndImportOfOneObject)
{
  Config->SetValue("EXAMPLE.PORT", "777");
  // The root element takes the name the caller gives, and an import finds its data only under that
  // same name.
  std::string Text = Config->ExportObjectXML(Master->FExample.get(), "BACKUP");
  EXPECT_EQ(Text.rfind("<BACKUP>\r\n", 0), 0u);
  EXPECT_NE(Text.find("  <PORT>777</PORT>\r\n"), std::string::npos);

  // The target is another object than the one exported; the port arrives there because values are
  // matched by property name.
  Config->ImportObjectXML(Text, Master->FLogging.get(), "BACKUP", false);
  EXPECT_EQ(Master->FLogging->GetPort(), 777);

  // A missing element changes nothing but the hooks still run when asked.
  TExampleSettings Fresh;
  Config->ImportObjectXML(Text, &Fresh, "OTHER", true);
  EXPECT_EQ(Fresh.GetPort(), 514);
  EXPECT_TRUE(Fresh.GetIsLoaded());
  TExampleSettings Untouched;
  Config->ImportObjectXML(Text, &Untouched, "OTHER", false);
  EXPECT_FALSE(Untouched.GetIsLoaded());
}

} // namespace
} // namespace corvalin::test
