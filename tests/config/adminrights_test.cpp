// The rights rule as users and groups decide it, through the configurator's
// dotted paths: who is in which group, and what changes of users and groups
// do to that.
#include "tests/config/rightsfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{
namespace
{

class AdminRights : public ::testing::Test, public TRightsFixture
{
protected:
  bool MayRead(const std::string& Path, const std::string& User) { return Config->HasReadAccess(Path, User); }
  bool MayWrite(const std::string& Path, const std::string& User)
  {
    return Config->HasWriteAccess(Path, User);
  }
  std::string Members(const std::string& Group)
  {
    return Config->GetValue("ADMINRIGHTS.GROUPS." + Group + ".MEMBERS");
  }
};

TEST_F(AdminRights, GroupsDecideWhoReadsAndWritesWhat)
{
  const TAccessCase Cases[] = {
      {"root", "LOGGING.PORT", true, true},
      {"ROOT", "ADMINRIGHTS.USERS.ALICE.EMAIL", true, true},
      {"alice", "EXAMPLE.PORT", true, true},
      {"Alice", "EXAMPLE.PORT", true, true},
      {"alice", "LOGGING.PORT", false, false},
      {"bob", "EXAMPLE.PORT", true, false},
      {"carol", "EXAMPLE.PORT", false, false},
      {"nobody", "EXAMPLE.PORT", false, false},
      {"", "EXAMPLE.PORT", false, false},
      // A position names no user.
      {"OBJECT__1", "EXAMPLE.PORT", false, false},
      {"OBJECT__0", "LOGGING.PORT", false, false},
      // Nobody outside the group "root" reaches the accounts and groups.
      {"alice", "ADMINRIGHTS.GROUPS.ROOT.MEMBERS", false, false},
      {"alice", "ADMINRIGHTS.GROUPS.OPS.MEMBERS", false, false},
      {"alice", "ADMINRIGHTS.USERS.ALICE.EMAIL", false, false},
      {"alice", "ADMINRIGHTS.USERS.ADDITEM", false, false},
      {"bob", "ADMINRIGHTS.ROOTPASSWORD", false, false},
  };
  int32_t Port = 2000;
  for (const TAccessCase& Case : Cases)
  {
    std::string New;
    if (Case.Path.ends_with(".PORT"))
      New = std::to_string(++Port);
    else if (Case.Path.ends_with(".EMAIL"))
      New = "x@example.org";
    ExpectAccess(*Config, Case, New);
  }
}

TEST_F(AdminRights, NoOneRaisesTheirOwnRights)
{
  const std::string RootHash = Users().FindUser("root")->GetPassword();
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.ROOT.MEMBERS", "alice", "alice"));
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.OPS.MEMBERS", "bob", "alice"));
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.OPS.MEMBERS", "", "alice"));
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.ROOTPASSWORD", "Taken-1", "alice"));
  EXPECT_FALSE(Config->SetValueChecked("ADMINRIGHTS.USERS.ROOT.PASSWORD", "Taken-1", "bob"));
  EXPECT_FALSE(Config->SetValueChecked("EXAMPLE.ADMINGROUPSWRITE", "audit", "bob"));
  EXPECT_EQ(Members("ROOT"), "root\n");
  EXPECT_EQ(Members("OPS"), "alice\n");
  EXPECT_EQ(Users().FindUser("root")->GetPassword(), RootHash);
  EXPECT_FALSE(MayWrite("EXAMPLE.PORT", "bob"));
  EXPECT_FALSE(MayRead("LOGGING.PORT", "alice"));
}

TEST_F(AdminRights, MembersOfTheGroupRootMayDoEverything)
{
  // Writing a member adds it; writing nothing empties the list.
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.ROOT.MEMBERS", "carol", "root"));
  EXPECT_EQ(Members("ROOT"), "root\ncarol\n");
  EXPECT_TRUE(MayWrite("LOGGING.PORT", "carol"));
  EXPECT_TRUE(MayWrite("ADMINRIGHTS.USERS.ADDITEM", "carol"));
  EXPECT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.ADDITEM", "dave", "carol"));
  EXPECT_NE(Users().FindUser("dave"), nullptr);

  // A member of "root" who empties the group does not lock the user "root"
  // out: the next check puts it back first.
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.ROOT.MEMBERS", "", "carol"));
  EXPECT_EQ(Members("ROOT"), "");
  EXPECT_FALSE(MayWrite("LOGGING.PORT", "carol"));
  EXPECT_TRUE(MayWrite("LOGGING.PORT", "root"));
  EXPECT_EQ(Members("ROOT"), "root\n");
}

TEST_F(AdminRights, RightsBelongToTheAccountNotToItsName)
{
  // Renamed: the rights go with the account.
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.BOB.USERNAME", "robert", "root"));
  Config->Rebind();
  EXPECT_TRUE(MayRead("EXAMPLE.PORT", "robert"));
  EXPECT_FALSE(MayRead("EXAMPLE.PORT", "bob"));

  // Deleted: a new account of the same name starts without them.
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.DELETEITEM", "alice", "root"));
  EXPECT_FALSE(MayWrite("EXAMPLE.PORT", "alice"));
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.ADDITEM", "alice", "root"));
  EXPECT_FALSE(MayWrite("EXAMPLE.PORT", "alice"));
  EXPECT_EQ(Members("OPS"), "");

  // Root can neither go nor be renamed, so it keeps everything.
  TCaptureLog Log;
  EXPECT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.DELETEITEM", "root", "root"));
  EXPECT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.ROOT.USERNAME", "admin", "root"));
  EXPECT_TRUE(Config->SetValueChecked("ADMINRIGHTS.GROUPS.DELETEITEM", "root", "root"));
  Config->Rebind();
  EXPECT_TRUE(Log.Contains("User root may not be deleted."));
  EXPECT_TRUE(MayWrite("LOGGING.PORT", "root"));
  EXPECT_FALSE(MayRead("LOGGING.PORT", "admin"));
}

TEST_F(AdminRights, LoginsAndRightsUseTheSameAccount)
{
  EXPECT_TRUE(Users().CheckPassword("ALICE", "alice-pw"));
  EXPECT_FALSE(Users().CheckPassword("alice", "ALICE-PW"));
  EXPECT_FALSE(Users().CheckPassword("OBJECT__1", "alice-pw"));
  EXPECT_FALSE(Users().CheckPassword("alice", ""));
  // A password is set through the configurator but never read back.
  ASSERT_TRUE(Config->SetValueChecked("ADMINRIGHTS.USERS.ALICE.PASSWORD", "Alice-2", "root"));
  EXPECT_TRUE(Users().CheckPassword("alice", "Alice-2"));
  std::string Value = "x";
  EXPECT_FALSE(Config->GetValueChecked("ADMINRIGHTS.USERS.ALICE.PASSWORD", "root", Value));
  EXPECT_EQ(Value, "");
  EXPECT_EQ(Config->GetValue("ADMINRIGHTS.ROOTPASSWORD"), "");
}

} // namespace
} // namespace corvalin::test
