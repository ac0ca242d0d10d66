/*
 * Checks which access bits PropertyAccess reports for a property: 1 for reading, 2 for writing, 3
 * for both and 0 for none. The first group of tests asks a fake whose rights are plain sets of
 * paths, so a test changes one right and sees which bit goes. The second group sends the same kind
 * of question through a real configurator with its users and groups. In both, the binding joins
 * the rights of one user with what the object's metadata allows.
 */
#include "config/cloudconfigbinding.h"
#include "config/stringlist.h"
#include "tests/config/fixturetree.h"
#include "tests/config/rightsfixture.h"

#include <gtest/gtest.h>

#include <set>

namespace corvalin
{
namespace
{

// Answers from three sets by exact path. Nothing is inherited from a parent path, so a test must
// list "GENERAL.Notes" as well as "GENERAL", and the user name plays no part.
class TRightsFake : public TConfiguratorAccess
{
public:
  TPersistent* FindObject(std::string_view) override { return nullptr; }
  int32_t GetPropertyTypeKind(std::string_view Path) override
  {
    return ObjectPaths.count(std::string(Path)) ? ConfigTypeKindObject : 1;
  }
  bool HasReadAccess(std::string_view Path, const std::string&) override
  {
    return Readable.count(std::string(Path)) > 0;
  }
  bool HasWriteAccess(std::string_view Path, const std::string&) override
  {
    return Writable.count(std::string(Path)) > 0;
  }

  std::set<std::string> ObjectPaths;
  std::set<std::string> Readable;
  std::set<std::string> Writable;
};

class CloudConfigBinding : public ::testing::Test
{
protected:
  // Notes is made read-only in the metadata and reported as an object by the fake. The two
  // together set up the special case in which the right on the sub-object's own path counts.
  CloudConfigBinding()
  {
    General.SetObjectPath("GENERAL");
    General.MetaData().FindProperty("Notes")->UserAccess = uaRead;
    Rights.ObjectPaths.insert("GENERAL.Notes");
  }

  test::TTestGeneral General;
  TRightsFake Rights;
};

TEST_F(CloudConfigBinding, ReadOnlySubObjectTheUserMayWriteStaysImportable)
{
  // The metadata alone would leave Notes at 1. The write right on "GENERAL.Notes" lifts it to 3,
  // and once that path is gone it falls back to 1, although "GENERAL" is still writable.
  Rights.Readable = {"GENERAL"};
  Rights.Writable = {"GENERAL", "GENERAL.Notes"};
  TConfiguratorCloudConfigBinding Binding(Rights, "admin", true);
  EXPECT_EQ(PropertyAccess(Binding, General, "Notes"), 3);
  EXPECT_EQ(PropertyAccess(Binding, General, "Hostname"), 3);
  Rights.Writable = {"GENERAL"};
  EXPECT_EQ(PropertyAccess(Binding, General, "Notes"), 1);
}

TEST_F(CloudConfigBinding, RightsOnTheObjectRemoveBits)
{
  TConfiguratorCloudConfigBinding Binding(Rights, "user", true);
  // Readable is still empty, so the read bit is missing and 2 is left.
  Rights.Writable = {"GENERAL", "GENERAL.Notes"};
  EXPECT_EQ(PropertyAccess(Binding, General, "Hostname"), 2);
  EXPECT_EQ(PropertyAccess(Binding, General, "Notes"), 2);
  Rights.Writable.clear();
  EXPECT_EQ(PropertyAccess(Binding, General, "Hostname"), 0);
  Rights.Readable = {"GENERAL"};
  EXPECT_EQ(PropertyAccess(Binding, General, "Hostname"), 1);
}

TEST_F(CloudConfigBinding, NamesWithoutMetadataFollowTheFlag)
{
  Rights.Readable = {"GENERAL"};
  Rights.Writable = {"GENERAL"};
  // The two bindings differ only in the last argument. It decides about ObjectName, which gets 3
  // or 0, while Lines stays at 0 even when the flag is set.
  TConfiguratorCloudConfigBinding With(Rights, "admin", true);
  TConfiguratorCloudConfigBinding Without(Rights, "admin", false);
  EXPECT_EQ(PropertyAccess(With, General, "ObjectName"), 3);
  EXPECT_EQ(PropertyAccess(Without, General, "ObjectName"), 0);
  EXPECT_EQ(PropertyAccess(With, General, "Lines"), 0);
  // An object that is not configurable is not restricted by the flag: it gets 3 although the flag
  // is false.
  TStringList NotConfigurable;
  EXPECT_EQ(PropertyAccess(Without, NotConfigurable, "Anything"), 3);
}

TEST_F(CloudConfigBinding, PasswordsCanBeImportedButNeverExported)
{
  // The guard needs a name: an unnamed temporary would end with this statement and not cover the
  // rest of the test.
  const TPublishGuard<TConfigurableCollection> NoGroups(ProcessAdminGroups(), nullptr);
  test::TTestRoot Root;
  Rights.Readable = {""};
  Rights.Writable = {""};
  TConfiguratorCloudConfigBinding Binding(Rights, "admin", true);
  // Secret lacks the read bit even with both rights granted, so taking away the write right leaves
  // 0 and not 1.
  EXPECT_EQ(PropertyAccess(Binding, Root, "Secret"), 2);
  EXPECT_EQ(PropertyAccess(Binding, Root, "Name"), 3);
  Rights.Writable.clear();
  EXPECT_EQ(PropertyAccess(Binding, Root, "Secret"), 0);
}

// The same questions answered by the configurator and the real users and
// groups.
class CloudConfigBindingRights : public ::testing::Test, public test::TRightsFixture
{
protected:
  // Path must name an existing object, because the result of the lookup is dereferenced directly.
  int32_t Access(const std::string& User, const std::string& Path, const std::string& Property)
  {
    TConfiguratorAccessOf<TConfigurator> Door(*Config);
    TConfiguratorCloudConfigBinding Binding(Door, User, true);
    return PropertyAccess(Binding, *Config->FindObject(Path), Property);
  }
};

TEST_F(CloudConfigBindingRights, TheSpreadsheetSeesWhatTheUserMay)
{
  struct TCase
  {
    std::string User;
    std::string Path;
    std::string Property;
    int32_t Expected;
  };
  // The Port rows show the three levels on one object: alice may write, bob may only read, carol
  // may do neither. The root rows show limits that come from the property and not from the user:
  // passwords stay at 2 and Creation at 1.
  const TCase Cases[] = {
      {"alice", "EXAMPLE", "Port", 3},
      {"bob", "EXAMPLE", "Port", 1},
      {"carol", "EXAMPLE", "Port", 0},
      {"alice", "LOGGING", "Port", 0},
      {"root", "LOGGING", "Port", 3},
      {"alice", "EXAMPLE", "ObjectName", 3},
      // Published without a setter; the list behind it is changed through its own properties.
      {"root", "ADMINRIGHTS", "Users", 3},
      {"alice", "ADMINRIGHTS", "Users", 0},
      {"root", "ADMINRIGHTS", "Rootpassword", 2},
      {"root", "ADMINRIGHTS.USERS.ALICE", "Password", 2},
      {"root", "ADMINRIGHTS.USERS.ALICE", "Username", 3},
      {"root", "ADMINRIGHTS.USERS.ALICE", "Creation", 1},
      {"alice", "ADMINRIGHTS.USERS.ALICE", "Password", 0},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.User + " " + Case.Path + " " + Case.Property);
    EXPECT_EQ(Access(Case.User, Case.Path, Case.Property), Case.Expected);
  }
}

} // namespace
} // namespace corvalin
