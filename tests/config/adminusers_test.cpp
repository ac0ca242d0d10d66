/*
 * Tests user accounts, administrator groups and the root password, both as objects and as the XML
 * text that holds them. A fixture owns one settings object, the group collection it is built on,
 * and a view that binds the settings under the ADMINRIGHTS tag. Tests first run the post-load
 * pass, because it creates a missing root user and group, and then change the objects directly.
 * Results are read back through lookups, login checks, captured log entries or the written XML. To
 * see what survives in a file, a test writes the XML, rebuilds settings and groups from it and
 * usually runs the post-load pass again.
 */
#include "config/adminsettings.h"
#include "config/passwordhash.h"
#include "config/rttimanager.h"
#include "config/xmlstrings.h"
#include "foundation/programpaths.h"
#include "foundation/textfile.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

namespace corvalin::test
{
namespace
{

void FixedFill(uint8_t* Buffer, size_t Length)
{
  for (size_t I = 0; I < Length; ++I)
    Buffer[I] = static_cast<uint8_t>(0x40 + I);
}

// Gives each test its own directory, groups and settings. The published group pointer and the hash
// iteration count lie outside the fixture, so the destructor has to put them back.
class AdminUsers : public ::testing::Test
{
protected:
  // The iteration count is lowered before anything can hash a password, and the groups are made
  // before the settings because NewSettings dereferences Groups.
  AdminUsers()
  {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/adminusers.XXXXXX";
    Directory = ::mkdtemp(Template);
    // Only the path is set here. The file stays absent until a post-load pass creates the root
    // user, and some tests put a link or an older file there first.
    PasswordFile = Directory + "/rootpassword";
    // Eight rounds make hashing cheap, and the number shows up in stored hashes, which therefore
    // start with "$pbkdf2-sha256$8$".
    SetPasswordHashIterations(8);
    NewGroups();
    Settings = NewSettings();
  }
  // Takes things down from the outside in: the view lets go of the settings, and the settings go
  // before the groups they were constructed with.
  ~AdminUsers() override
  {
    View.SetRTTIObject(nullptr);
    Settings.reset();
    Groups.reset();
    GroupsPublished.Reset();
    SetPasswordHashIterations(DefaultPasswordHashIterations);
    DeleteDirectoryTree(Directory);
  }

  // Assigning the new collection destroys the old one, so settings built on the old one must
  // already be gone, as Restart sees to. Publishing again makes the process-wide pointer follow
  // the replacement.
  void NewGroups()
  {
    Groups = std::make_unique<TAdminRightsGroupCollection>();
    GroupsPublished.Publish(ProcessAdminGroups(), Groups.get());
  }
  // The password file and the random source are set before the object is handed out, because the
  // first post-load pass already uses both when it creates root. Every new settings object needs
  // them again.
  std::unique_ptr<TAdminSettings> NewSettings()
  {
    auto New = std::make_unique<TAdminSettings>(*Groups);
    New->GetUsers()->SetInitialPasswordFile(PasswordFile);
    New->GetUsers()->SetRandomFill(FixedFill);
    return New;
  }

  // One post-load pass over a freshly bound view, as a load does.
  void Load()
  {
    View.SetTagName("ADMINRIGHTS");
    View.SetRTTIObject(Settings.get());
    // Binding alone creates nothing. These hooks add the missing root user and group.
    View.RunLoadedHooks();
  }
  // The first pass creates root if the text had none. The second one runs with root present, so
  // tests start from a settled state.
  void LoadTwice()
  {
    Load();
    Load();
  }
  std::string WriteXML() { return View.ObjectsToXML(0); }
  // A restart: a new settings object over a new group collection, given Text.
  void Restart(const std::string& Text)
  {
    // The view is unbound before its object is destroyed, and the settings go before NewGroups
    // replaces the collection they refer to.
    View.SetRTTIObject(nullptr);
    Settings.reset();
    NewGroups();
    Settings = NewSettings();
    TXML Document;
    Document.SetText(Text);
    Document.Parse();
    View.SetRTTIObject(Settings.get());
    // Text must contain an ADMINRIGHTS element, as the node found is dereferenced. The post-load
    // hooks are not run here, so a test can still adjust the new user list, for example its
    // SetRootUserSaved callback, before it calls Load.
    View.ApplyXML(*Document.FindNode("ADMINRIGHTS"));
  }

  TAdminUserList& Users() { return *Settings->GetUsers(); }
  // Looks the user up anew on each call, so tests need not keep references that a deletion or a
  // Restart would leave dangling. Name has to belong to an existing user and may differ in case.
  TAdminUser& User(const std::string& Name)
  {
    TAdminUser* Found = Users().FindUser(Name);
    EXPECT_NE(Found, nullptr) << Name;
    return *Found;
  }
  // The group must exist; where that is itself in question, tests check FindItem for null first.
  TAdminRightsGroupCollectionItem& Group(const std::string& Name)
  {
    return *static_cast<TAdminRightsGroupCollectionItem*>(Groups->FindItem(Name));
  }

  std::string Directory;
  std::string PasswordFile;
  // Declared before Settings, which is constructed with a reference to it. Members are destroyed
  // in reverse order, so the collection outlives the settings even without the explicit resets.
  std::unique_ptr<TAdminRightsGroupCollection> Groups;
  TPublishGuard<TConfigurableCollection> GroupsPublished;
  std::unique_ptr<TAdminSettings> Settings;
  TRTTIManager View;
};

TEST_F(AdminUsers, FreshConfigurationGetsRootWithARandomPassword)
{
  TCaptureLog Log;
  Load();
  // The same fill function yields the same token, which is how the test knows a password that is
  // otherwise written only to the file.
  const std::string Expected = RandomToken(FixedFill);
  ASSERT_NE(Users().FindUser("root"), nullptr);
  EXPECT_TRUE(Users().CheckPassword("root", Expected));
  EXPECT_FALSE(Users().CheckPassword("root", "pickanewkey"));
  EXPECT_EQ(FileToString(PasswordFile), Expected + "\n");
  struct stat Info
  {
  };
  ASSERT_EQ(::stat(PasswordFile.c_str(), &Info), 0);
  // The mask strips the file type bits: a regular file with mode 0100600 leaves 0600, read and
  // write for the owner alone.
  EXPECT_EQ(Info.st_mode & 0777, 0600u);

  auto Entries = Log.Entries();
  int Notices = 0;
  for (auto& [Severity, Message] : Entries)
  {
    EXPECT_EQ(Message.find(Expected), std::string::npos) << "the password stays out of the log";
    // The whole message has to match, and the comparison with lsNotice adds 1 or 0, so the same
    // text at another severity would not count. Exactly one such notice is expected.
    if (Message ==
        "No root user existing, creating one with a random initial password, written to " + PasswordFile)
      Notices += Severity == lsNotice;
  }
  EXPECT_EQ(Notices, 1);

  ASSERT_NE(Groups->FindItem("root"), nullptr);
  EXPECT_EQ(Group("root").GetMembers()->ToVector(), (std::vector<std::string>{"root"}));
  EXPECT_TRUE(Groups->IsUserInGroup("root", "root"));
  EXPECT_EQ(User("root").GetDescription(),
            "This is the root user who has access to all objects. This user can not be deleted.");

  // A second pass finds root and leaves file and password alone.
  ::unlink(PasswordFile.c_str());
  Load();
  EXPECT_NE(::access(PasswordFile.c_str(), F_OK), 0);
}

// When the callback answers false, root still exists for this run but its password is not written
// out. The second half shows why that matters: a file from an earlier run keeps its content.
TEST_F(AdminUsers, ARootUserThatIsNotSavedLeavesThePasswordFileAlone)
{
  TCaptureLog Log;
  Users().SetRootUserSaved([] { return false; });
  Load();
  ASSERT_NE(Users().FindUser("root"), nullptr);
  EXPECT_NE(::access(PasswordFile.c_str(), F_OK), 0) << "no file for a password nothing keeps";
  EXPECT_TRUE(Log.Contains("for this run only"));

  std::ofstream(PasswordFile) << "earlier\n";
  Restart("<ADMINRIGHTS></ADMINRIGHTS>");
  // Restart built a new user list, which does not have the callback yet. It must be set before
  // Load, since that is when root is created.
  Users().SetRootUserSaved([] { return false; });
  Load();
  EXPECT_EQ(FileToString(PasswordFile), "earlier\n");
}

TEST_F(AdminUsers, InitialPasswordFileNeverFollowsALink)
{
  const std::string Target = Directory + "/target";
  // The link dangles, as its target does not exist. A plain open for writing would create the
  // target through the link.
  ASSERT_EQ(::symlink(Target.c_str(), PasswordFile.c_str()), 0);
  Load();
  struct stat Info
  {
  };
  // lstat looks at the entry itself where stat would follow a link, so a regular file here proves
  // that the link was replaced.
  ASSERT_EQ(::lstat(PasswordFile.c_str(), &Info), 0);
  EXPECT_TRUE(S_ISREG(Info.st_mode));
  EXPECT_NE(::access(Target.c_str(), F_OK), 0);
}

TEST_F(AdminUsers, MetadataOfUsersAndGroups)
{
  LoadTwice();
  Users().AddNewItem("kim", true);
  Groups->AddNewItem("ops", true);
  // One expected metadata entry. Max is compared with MaxValue, which bounds the length of text
  // properties, and is 0 for child objects and time stamps.
  struct TCase
  {
    TConfigurableBase* Object;
    std::string Name;
    std::string Caption;
    std::string Description;
    bool Stored;
    TUserAccess Access;
    double Max;
  };
  const std::string UserPrompt = "Please enter the name of the user to create (a..z, A..Z and 0..9 only).";
  // The table holds pointers to live objects, so kim and ops have to be added before it is built.
  const TCase Cases[] = {
      // Child objects keep what they asked for: they change through their own properties.
      {Settings.get(), "Users", "Users", "", true, uaReadWrite, 0},
      {Settings.get(), "Groups", "Groups", "", true, uaReadWrite, 0},
      {Settings.get(), "Rootpassword", "Helmboard root password",
       "This is the password for the user 'root' of Helmboard. This is a shortcut to setting the password "
       "through the user list for that user.",
       true, uaReadWrite, 64},
      {&Users(), "AddItem", "Add user", UserPrompt, false, uaWrite, 64},
      {&Users(), "DeleteItem", "Delete user", "Please select the user to delete.", false, uaWrite, 64},
      {&User("kim"), "Username", "Username",
       "This is the name of the user. This should consist only of the letters a..z, A..Z and numbers 0..9.",
       true, uaReadWrite, 64},
      {&User("kim"), "Password", "Password", "This is this users's password.", true, uaReadWrite, 64},
      {&User("kim"), "PublicKey", "PublicKey", "This is the optional users's SSH public key.", true,
       uaReadWrite, 8192},
      {&User("kim"), "EMail", "EMail", "This is the users's EMail address.", true, uaReadWrite, 256},
      {&User("kim"), "Creation", "Date/Time of creation",
       "This is the data/time this user account was created.", true, uaRead, 0},
      {&User("kim"), "Modified", "Date/Time of last modification",
       "This is the data/time this user account was last modified.", true, uaRead, 0},
      {&User("kim"), "LastLogin", "Date/Time of last login",
       "This is the data/time this user account has last logged in.", true, uaRead, 0},
      {Groups.get(), "AddItem", "Create administrator group", "Please enter the name of the group to create.",
       false, uaWrite, 64},
      {Groups.get(), "DeleteItem", "Delete administrator group",
       "Please enter the name of the group of administrators to delete.", false, uaWrite, 64},
      {&Group("ops"), "GroupName", "Group name", "The name of the group.", true, uaReadWrite, 64},
      {&Group("ops"), "GroupDescription", "Group description", "Description of the group.", true, uaReadWrite,
       256},
      {&Group("ops"), "Members", "Members", "List of all members of this group.", true, uaReadWrite, 64},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const TPropertyMetaData* Entry = Case.Object->MetaData().FindProperty(Case.Name);
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->VisibleName, Case.Caption);
    EXPECT_EQ(Entry->Description, Case.Description);
    EXPECT_EQ(Entry->StoredinConfig, Case.Stored);
    EXPECT_EQ(Entry->UserAccess, Case.Access);
    EXPECT_EQ(Entry->MinValue, 0);
    EXPECT_EQ(Entry->MaxValue, Case.Max);
  }
  // Description is absent from a user's properties yet is one of the list's columns below, so a
  // column need not be a property.
  EXPECT_EQ(User("kim").MetaData().FindProperty("Description"), nullptr) << "neither shown nor stored";
  EXPECT_EQ(Groups->MetaData().Count(), 2) << "no access groups and no unique key of its own";
  EXPECT_EQ(Users().ItemColumns().ToVector(),
            (std::vector<std::string>{"Username", "Description", "Creation", "Modified", "LastLogin"}));
  EXPECT_EQ(Groups->ItemColumns().ToVector(), (std::vector<std::string>{"GroupName", "GroupDescription"}));

  // The object name and the visible name are separate: the group collection is "adminrights" by
  // name but shows as "Groups". For single users and groups both follow the item's own name.
  const std::tuple<TConfigurableBase*, std::string, std::string> Names[] = {
      {Settings.get(), "administration", "Administration"},
      {&Users(), "users", "Users"},
      {Groups.get(), "adminrights", "Groups"},
      {&User("kim"), "kim", "kim"},
      {&Group("ops"), "ops", "ops"},
  };
  for (const auto& [Object, Name, Visible] : Names)
  {
    EXPECT_EQ(Object->GetObjectName(), Name);
    EXPECT_EQ(Object->GetVisibleName(), Visible);
    EXPECT_TRUE(Object->GetStoredInFile()) << Name;
  }
  EXPECT_EQ(Settings->GetDescription(), "");
  EXPECT_TRUE(Users().GetDescription().starts_with("This is the list of all users. Users may be added"));
  EXPECT_TRUE(
      Users().GetDescription().ends_with("always member of the group 'root' and can not be deleted."));
  EXPECT_TRUE(Groups->GetDescription().starts_with("You may configure accounts for accessing Helmboard here. "
                                                   "The usernames/passwords are checked using the user "
                                                   "database."));
  EXPECT_TRUE(Groups->GetDescription().ends_with(
      "allowed to view or change the current Helmboard object using the panel on the left."));
}

TEST_F(AdminUsers, RootCanNeitherBeDeletedNorRenamed)
{
  LoadTwice();
  TCaptureLog Log;
  Users().DeleteItem("ROOT", true);
  // OBJECT__0 addresses the first item by its position, which is root here. Deleting by name and
  // by position are both refused, and each attempt logs one error, hence the count of two.
  Users().SetDeleteItem("OBJECT__0");
  EXPECT_NE(Users().FindUser("root"), nullptr);
  EXPECT_EQ(Log.Entries().size(), 2u);
  EXPECT_EQ(Log.Entries()[0], std::make_pair(lsError, std::string("User root may not be deleted.")));

  Groups->DeleteItem("Root", true);
  Groups->SetDeleteItem("OBJECT__0");
  EXPECT_NE(Groups->FindItem("root"), nullptr);

  // A refused rename leaves the old name in place, so the lookups by "root" in the next lines
  // still work.
  User("root").SetUsername("admin");
  Group("root").SetGroupName("admins");
  EXPECT_EQ(User("root").GetUsername(), "root");
  EXPECT_EQ(Group("root").GetGroupName(), "root");
  EXPECT_EQ(Users().FindUser("admin"), nullptr);
}

TEST_F(AdminUsers, PasswordRules)
{
  LoadTwice();
  Users().AddNewItem("alice", true);
  User("alice").SetPassword("Start#1");
  // GetPassword returns the stored hash and not the plain text, so comparing it later shows
  // whether a refused password touched the account.
  const std::string Before = User("alice").GetPassword();

  struct TCase
  {
    std::string Password;
    bool Taken;
    std::string Message;
  };
  // The refused passwords have to come first. All cases use the same account, and "wow!" replaces
  // the hash, after which a refused case could no longer match Before.
  const TCase Cases[] = {
      {"   ", false,
       "It's not allowed to set an empty password for user account alice. The password was *NOT* changed."},
      {"a>b", false,
       "The user account alice contains angle bracket characters in the password. These characters are not "
       "allowed. The password will not be set. Change it NOW!"},
      {"a<b", false,
       "The user account alice contains angle bracket characters in the password. These characters are not "
       "allowed. The password will not be set. Change it NOW!"},
      {"wow!", true,
       "The user account alice contains illegal characters in the password. In future firmware releases, "
       "this "
       "password will no longer be accepted."},
      {"Plain-1.ok", true, ""},
  };
  for (const TCase& Case : Cases)
  {
    // A new capture for each case makes the entry count cover this one SetPassword call.
    TCaptureLog Log;
    User("alice").SetPassword(Case.Password);
    // Checking the password just offered covers both outcomes: it logs in if it was taken and
    // fails if it was refused.
    EXPECT_EQ(User("alice").CheckPassword(Case.Password), Case.Taken) << Case.Password;
    if (!Case.Taken)
    {
      EXPECT_EQ(User("alice").GetPassword(), Before);
    }
    if (Case.Message.empty())
    {
      EXPECT_TRUE(Log.Entries().empty());
    }
    else
    {
      ASSERT_EQ(Log.Entries().size(), 1u) << Case.Password;
      EXPECT_EQ(Log.Entries()[0], std::make_pair(lsCritical, Case.Message));
    }
  }
}

TEST_F(AdminUsers, LoginCheckIgnoresTheNameCaseButNotThePasswordCase)
{
  LoadTwice();
  Users().AddNewItem("Bob", true);
  User("bob").SetPassword("Secret");
  EXPECT_TRUE(Users().CheckPassword("BOB", "Secret"));
  EXPECT_FALSE(Users().CheckPassword("bob", "SECRET"));
  EXPECT_FALSE(Users().CheckPassword("nobody", "Secret"));
  EXPECT_FALSE(Users().CheckPassword("OBJECT__1", "Secret")) << "a position names no user";
  EXPECT_EQ(Users().GetPublicKey("nobody"), "");
  // An unknown name must be ignored. There is nothing to compare afterwards; the call only has to
  // return.
  Users().UpdateLastLogin("nobody");
}

TEST_F(AdminUsers, PublicKeyHoldsSeveralRSAKeysWholeThroughTheStoredFile)
{
  LoadTwice();
  Users().AddNewItem("kim", true);
  // A 4096-bit RSA key as ssh-keygen writes it, and a second key.
  const std::string RSA =
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAACAQC4/2Kh64yKp8AvJnfY91FjMpdNr6IPkpW+Ng7rGgor57Q8240P+anu9yQDs/mu"
      "99C8xmrgJr2/K3VQSEgz5LG/mvvdrZALgz/95qKgpl/tJVab4DiWyW+ZB4VhutDU2WBB0ojrzG1K3SrWeiovHZkP/KHUpXrjyhhK"
      "hWixCqKsiTqgcE9HuJ9TxIgtZCFtDOCslkuh1pvgra4+xWcUMp3rwQMW4cxWtbUo8Zp5cEzHI4tXl7rwbfF9bwThgHhFafMIksI0"
      "aT5kBoAiBiupWoopNd0RLznVfkBvarcjRz1TpQ620aisEWuoJCYMhFb8EX8H8yvNoamOVY42uqA0E26smAOpMA93j61wSOTRgCEz"
      "ykVgXNn9CM6kvQlQWHUbK+JNzVTGr1hlFWdAx3L0Burhdg/GuKGPh0JPn2Jc6necPkEHRd3CY8KdU/kpSopnLGboYteIvFPC6a2v"
      "XFwl97jcAdAo33TGScaginoqWtQIdFXaaEGwCc1LpblT1GJcTAaWIuW9LYLqi0eK+bitT/drzXQQCVky2XjtqOYrLG2aXMnWncwL"
      "FZNwHj9dX3O9CbbeYOPe/jrdFlWUCH7/oTQOLaB4SYoPkiHV/70TSOfBUmNwk/kBxr+ZcSTcDOqSECK+GhChfUvQFVdevNpHL26f"
      "G33MzSAOdg4q8fNCuR1lxQ== ops@laptop";
  const std::string Keys =
      RSA + "\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDdMjo9M+YUDUDo2ZtzSC4CwKlx6Epvva2abslZQpvsi ops@desk\n";
  User("kim").SetPublicKey(Keys);
  const TPropertyMetaData* Entry = User("kim").MetaData().FindProperty("PublicKey");
  ASSERT_NE(Entry, nullptr);
  // MaxValue has to cover the whole text of both keys, line breaks included.
  EXPECT_GE(Entry->MaxValue, static_cast<double>(Keys.size()));
  // No post-load pass follows, so the comparison sees the value just as it was read from the XML,
  // with its inner and final line breaks.
  Restart(WriteXML());
  EXPECT_EQ(Users().GetPublicKey("kim"), Keys);
}

TEST_F(AdminUsers, PasswordsAreStoredAsHashesAndPlainOnesAreConverted)
{
  LoadTwice();
  Users().AddNewItem("carol", true);
  User("carol").SetPassword("Carol-pw");
  std::string Text = WriteXML();
  EXPECT_EQ(Text.find("Carol-pw"), std::string::npos);
  // The prefix names the hash scheme and the iteration count set by the fixture.
  EXPECT_NE(Text.find("<PASSWORD>$pbkdf2-sha256$8$"), std::string::npos);
  EXPECT_TRUE(IsPasswordHash(Settings->GetRootpassword()));

  // A hash read back is kept as it is.
  std::string Hash = User("carol").GetPassword();
  Restart(Text);
  LoadTwice();
  EXPECT_EQ(User("carol").GetPassword(), Hash);
  EXPECT_TRUE(Users().CheckPassword("carol", "Carol-pw"));

  // A plain password from an older file is accepted and written as a hash.
  std::string Older = Text;
  // The inner find moves past root, whose PASSWORD element stands earlier in the text, and the
  // outer one then takes the first password after carol's name. This relies on USERNAME being
  // written before PASSWORD.
  size_t Start = Older.find("<PASSWORD>", Older.find("<USERNAME>carol</USERNAME>"));
  size_t End = Older.find("</PASSWORD>", Start);
  // The replaced range starts at the opening tag and stops before the closing one, so the new text
  // has to bring the opening tag along.
  Older.replace(Start, End - Start, "<PASSWORD>Old-plain");
  Restart(Older);
  LoadTwice();
  EXPECT_TRUE(Users().CheckPassword("carol", "Old-plain"));
  EXPECT_EQ(WriteXML().find("Old-plain"), std::string::npos);
}

TEST_F(AdminUsers, RootpasswordIsAShortcutToTheRootUser)
{
  LoadTwice();
  Settings->SetRootpassword("New-root-1");
  EXPECT_TRUE(Users().CheckPassword("root", "New-root-1"));
  // An empty value is ignored and the earlier password stays valid.
  Settings->SetRootpassword("");
  EXPECT_TRUE(Users().CheckPassword("root", "New-root-1"));
  EXPECT_EQ(Settings->GetRootpassword(), User("root").GetPassword());

  // Without a root user the shortcut creates one.
  {
    // A second settings object on the same groups, whose user list has no root because no
    // post-load pass has run on it.
    TAdminSettings Other(*Groups);
    Other.SetRootpassword("Made-1");
    EXPECT_TRUE(Other.GetUsers()->CheckPassword("root", "Made-1"));
  }
  // Once Other is destroyed the shared groups hold no user list at all, although Settings still
  // exists, so no pointer to the destroyed list remains.
  EXPECT_EQ(Groups->GetUserList(), nullptr);
}

TEST_F(AdminUsers, RootMemberIsRepairedByTheNextCheck)
{
  LoadTwice();
  Users().AddNewItem("dave", true);
  Group("root").GetMembers()->Add("dave");
  // Index 0 is root: the list goes from root, dave to just dave. Reading the members repairs
  // nothing; the membership query below does, and it puts root back in front.
  Group("root").GetMembers()->Delete(0);
  EXPECT_EQ(Group("root").GetMembers()->ToVector(), (std::vector<std::string>{"dave"}));
  EXPECT_TRUE(Groups->IsUserInGroup("root", "ROOT"));
  EXPECT_EQ(Group("root").GetMembers()->ToVector(), (std::vector<std::string>{"root", "dave"}));
}

TEST_F(AdminUsers, MembershipFollowsTheUsers)
{
  LoadTwice();
  Users().AddNewItem("erin", true);
  Users().AddNewItem("frank", true);
  Groups->AddNewItem("ops", true);
  Groups->AddNewItem("audit", true);
  Group("ops").GetMembers()->Add("erin");
  // Members are matched to accounts without regard to case and stored in the account's spelling,
  // so ERIN becomes erin. A name without an account, such as ghost, is not added.
  Group("audit").GetMembers()->Add("ERIN");
  Group("audit").GetMembers()->Add("frank");
  Group("audit").GetMembers()->Add("ghost");
  EXPECT_EQ(Group("audit").GetMembers()->ToVector(), (std::vector<std::string>{"erin", "frank"}));

  // One match is enough: the unknown group "nothing" is passed over and "Audit" finds audit. An
  // empty list matches nobody.
  TStringList Names;
  Names.Add("nothing");
  Names.Add("Audit");
  EXPECT_TRUE(Groups->IsUserInAnyGroup("Frank", Names));
  EXPECT_FALSE(Groups->IsUserInAnyGroup("frank", TStringList()));
  EXPECT_FALSE(Groups->IsUserInGroup("frank", "ops"));
  EXPECT_FALSE(Groups->IsUserInGroup("frank", "missing"));
  EXPECT_FALSE(Groups->IsUserInGroup("", "root"));
  EXPECT_EQ(Groups->GetGroupsOfUser("ERIN")->ToVector(), (std::vector<std::string>{"ops", "audit"}));

  // Groups hold members by name, so a rename has to be carried into them: erin becomes erika in
  // ops. Deleting the account then removes it from ops and audit, while frank stays.
  User("erin").SetUsername("erika");
  EXPECT_EQ(Group("ops").GetMembers()->ToVector(), (std::vector<std::string>{"erika"}));
  Users().DeleteItem("erika", true);
  EXPECT_EQ(Group("ops").GetMembers()->GetCount(), 0);
  EXPECT_EQ(Group("audit").GetMembers()->ToVector(), (std::vector<std::string>{"frank"}));
}

TEST_F(AdminUsers, LoadedUsersKeepUniqueValidNames)
{
  LoadTwice();
  Users().AddNewItem("gina", true);
  Users().AddNewItem("hank", true);
  Load();
  TCaptureLog Log;
  // GINA collides with gina because names are compared without case, and the next name contains an
  // angle bracket. Both are refused with one log entry each, and hank keeps his name.
  User("hank").SetUsername("GINA");
  User("hank").SetUsername("bad<name");
  EXPECT_EQ(User("hank").GetUsername(), "hank");
  EXPECT_EQ(Log.Entries().size(), 2u);
  // A taken name makes AddNewItem return null instead of a second account.
  EXPECT_EQ(Users().AddNewItem("Gina", true), nullptr);
  User("hank").SetUsername("henry");
  EXPECT_EQ(Users().FindUser("henry"), &User("henry"));
  EXPECT_EQ(User("henry").GetVisibleName(), "henry");
}

TEST_F(AdminUsers, ClearLeavesOnlyRoot)
{
  LoadTwice();
  for (const char* Name : {"a1", "b2", "c3"})
    Users().AddNewItem(Name, true);
  // Four users are present, root and the three just added, and only root is left.
  Users().SetClearItems(true);
  ASSERT_EQ(Users().Count(), 1);
  EXPECT_EQ(Users().Items(0)->GetUsername(), "root");
}

TEST_F(AdminUsers, TimeStampsAfterARestart)
{
  LoadTwice();
  Users().AddNewItem("ivan", true);
  EXPECT_FALSE(User("ivan").GetCreation().empty());
  // A new account starts with equal creation and modification times, and "Never" stands for a
  // login that has not happened.
  EXPECT_EQ(User("ivan").GetModified(), User("ivan").GetCreation());
  EXPECT_EQ(User("ivan").GetLastLogin(), "Never");
  std::string Text = WriteXML();
  EXPECT_NE(Text.find("<LASTLOGIN>Never</LASTLOGIN>"), std::string::npos);

  Restart(Text);
  LoadTwice();
  // The stamps come back empty although the text contained them, even the "Never" of the last
  // login.
  EXPECT_EQ(User("ivan").GetCreation(), "");
  EXPECT_EQ(User("ivan").GetModified(), "");
  EXPECT_EQ(User("ivan").GetLastLogin(), "");
  // A login sets only the last login time and does not count as a modification. This has to be
  // checked before SetEMail, which does set the modification time.
  Users().UpdateLastLogin("IVAN");
  EXPECT_NE(User("ivan").GetLastLogin(), "");
  EXPECT_EQ(User("ivan").GetModified(), "");
  User("ivan").SetEMail("ivan@example.org");
  EXPECT_NE(User("ivan").GetModified(), "");
  EXPECT_EQ(User("ivan").GetCreation(), "");
}

TEST_F(AdminUsers, SettingsWriteUsersGroupsAndMembers)
{
  LoadTwice();
  Users().AddNewItem("judy", true);
  Groups->AddNewItem("ops", true);
  Group("ops").GetMembers()->Add("judy");
  Group("ops").SetGroupDescription("Operators");
  std::string Text = WriteXML();
  Restart(Text);
  LoadTwice();
  ASSERT_NE(Groups->FindItem("ops"), nullptr);
  EXPECT_EQ(Group("ops").GetMembers()->ToVector(), (std::vector<std::string>{"judy"}));
  EXPECT_EQ(Group("ops").GetDescription(), "Operators");
  EXPECT_EQ(Group("ops").GetVisibleName(), "ops");
  EXPECT_TRUE(Groups->IsUserInGroup("judy", "ops"));
  // Time stamps do not survive a restart; everything else does.
  std::string Again = WriteXML();
  // The comparison starts from this second text and not from the first, whose stamps are lost on
  // reading. Again was written with empty stamps already, so one more restart has to reproduce it
  // exactly.
  Restart(Again);
  LoadTwice();
  EXPECT_EQ(WriteXML(), Again);
}

// The administration as the configuration file holds it after a restart:
// no time stamps, hashes as they were read, members by name.
TEST_F(AdminUsers, FileTextRoundTripsByteForByte)
{
  // A fixed salt makes the hash the same on each run, so it can be placed in the expected text and
  // still be checked against the plain password later.
  const std::string RootHash = HashPasswordWithSalt("Root-pw1", "salt-of-root", 8);
  const std::string JudyHash = HashPasswordWithSalt("Judy-pw1", "salt-of-judy", 8);
  // Each user and group carries the same two access lists, write before read, with root as the
  // only line. The lambdas below insert this text by reference.
  std::string Access;
  for (const char* Tag : {"ADMINGROUPSWRITE", "ADMINGROUPSREAD"})
    Access +=
        std::string("      <") + Tag + ">\r\n      <LINE INDEX=\"0\">root</LINE>\r\n      </" + Tag + ">\r\n";
  // The arguments go into the text as they are, so a caller has to pass special characters already
  // escaped, as in judy&amp;co.
  auto UserText = [&](int Number, const std::string& Name, const std::string& Hash, const std::string& Mail)
  {
    return "    <OBJECT__" + std::to_string(Number) + ">\r\n" + Access +
           "      <CREATION></CREATION>\r\n      <MODIFIED></MODIFIED>\r\n      <LASTLOGIN></LASTLOGIN>\r\n"
           "      <USERNAME>" +
           Name + "</USERNAME>\r\n      <PASSWORD>" + Hash +
           "</PASSWORD>\r\n      <PUBLICKEY></PUBLICKEY>\r\n      <EMAIL>" + Mail +
           "</EMAIL>\r\n    </OBJECT__" + std::to_string(Number) + ">\r\n";
  };
  auto GroupText =
      [&](int Number, const std::string& Name, const std::string& Description, const std::string& Members)
  {
    return "    <OBJECT__" + std::to_string(Number) + ">\r\n" + Access + "      <GROUPNAME>" + Name +
           "</GROUPNAME>\r\n      <GROUPDESCRIPTION>" + Description +
           "</GROUPDESCRIPTION>\r\n      <MEMBERS>\r\n" + Members + "      </MEMBERS>\r\n    </OBJECT__" +
           std::to_string(Number) + ">\r\n";
  };
  // Every byte counts: lines end in CRLF, LINE elements stand at the same indentation as their
  // list's tag, and positions start at 0 in each list. ROOTPASSWORD repeats root's hash because it
  // is a shortcut to that user's password.
  const std::string Text =
      "<ADMINRIGHTS>\r\n"
      "  <ADMINGROUPSWRITE>\r\n  <LINE INDEX=\"0\">root</LINE>\r\n  </ADMINGROUPSWRITE>\r\n"
      "  <ADMINGROUPSREAD>\r\n  <LINE INDEX=\"0\">root</LINE>\r\n  </ADMINGROUPSREAD>\r\n"
      "  <USERS>\r\n"
      "    <ADMINGROUPSWRITE>\r\n    <LINE INDEX=\"0\">root</LINE>\r\n    </ADMINGROUPSWRITE>\r\n"
      "    <ADMINGROUPSREAD>\r\n    <LINE INDEX=\"0\">root</LINE>\r\n    </ADMINGROUPSREAD>\r\n" +
      UserText(0, "root", RootHash, "") + UserText(1, "judy", JudyHash, "judy&amp;co@example.org") +
      "  </USERS>\r\n"
      "  <GROUPS>\r\n" +
      GroupText(0, "root",
                "This is the root user group. Members of the root group have read- and write access to all "
                "objects. This group can not be deleted.",
                "      <LINE INDEX=\"0\">root</LINE>\r\n") +
      GroupText(1, "ops", "&lt;Operators&gt;",
                "      <LINE INDEX=\"0\">judy</LINE>\r\n      <LINE INDEX=\"1\">root</LINE>\r\n") +
      "  </GROUPS>\r\n"
      "  <ROOTPASSWORD>" +
      RootHash +
      "</ROOTPASSWORD>\r\n"
      "</ADMINRIGHTS>\r\n";

  TCaptureLog Log;
  Restart(Text);
  LoadTwice();
  EXPECT_FALSE(Log.Contains("No root user existing")) << "the file has one";
  EXPECT_EQ(WriteXML(), Text);
  EXPECT_TRUE(Users().CheckPassword("judy", "Judy-pw1"));
  EXPECT_TRUE(Users().CheckPassword("root", "Root-pw1"));
  // In memory the entities are decoded, so &amp; is a plain ampersand here, while writing escapes
  // it again.
  EXPECT_EQ(User("judy").GetEMail(), "judy&co@example.org");
  EXPECT_EQ(Group("ops").GetDescription(), "<Operators>");
  EXPECT_TRUE(Groups->IsUserInGroup("JUDY", "OPS"));
}

} // namespace
} // namespace corvalin::test
