// A configuration root for the configurator's tests, and a configuration as
// the daemon runs it for the tests of users' rights: that root loaded behind
// a configurator whose text stays in memory, and four people:
//   root   in the group "root";
//   alice  in "ops", which may change EXAMPLE;
//   bob    in "audit", which may read EXAMPLE;
//   carol  in no group.
// LOGGING keeps the groups every object starts with: "root" only.
#pragma once

#include "config/adminsettings.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/examplesettings.h"
#include "config/passwordhash.h"
#include "foundation/programpaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace corvalin::test
{

// The configuration root: administration and two settings objects.
class TTestMaster : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestMaster;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TTestMaster")
                                            .Add("Adminrights", &C::FAdmin)
                                            .Add("Example", &C::FExample)
                                            .Add("Logging", &C::FLogging)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTestMaster(TAdminRightsGroupCollection& Groups) : FAdmin(std::make_unique<TAdminSettings>(Groups))
  {
    SetObjectName("master");
    SetVisibleName("Configuration");
    SetStoredInFile(true);
    FLogging->SetVisibleName("Logging");
    for (const char* Name : {"Adminrights", "Example", "Logging"})
      MetaData().AddProperty(Name, Name, "", true, uaReadWrite);
  }

  std::unique_ptr<TAdminSettings> FAdmin;
  std::unique_ptr<TExampleSettings> FExample = std::make_unique<TExampleSettings>();
  std::unique_ptr<TExampleSettings> FLogging = std::make_unique<TExampleSettings>();
};

// alice (password "alice-pw") in "ops", which may change EXAMPLE; bob in
// "audit", which may read it; carol in no group.
inline void AddPeople(TConfigurator& Config, TTestMaster& Master)
{
  for (const char* Name : {"alice", "bob", "carol"})
  {
    Config.SetValue("ADMINRIGHTS.USERS.ADDITEM", Name);
    Config.SetValue(std::string("ADMINRIGHTS.USERS.") + Name + ".PASSWORD", std::string(Name) + "-pw");
  }
  for (const char* Name : {"ops", "audit"})
    Config.SetValue("ADMINRIGHTS.GROUPS.ADDITEM", Name);
  Config.SetValue("ADMINRIGHTS.GROUPS.OPS.MEMBERS", "alice");
  Config.SetValue("ADMINRIGHTS.GROUPS.AUDIT.MEMBERS", "bob");
  Master.FExample->GetAdminGroupsWrite()->Add("ops");
  Master.FExample->GetAdminGroupsRead()->Add("audit");
}

// What a user may do with a path.
struct TAccessCase
{
  std::string User;
  std::string Path;
  bool Read;
  bool Write;
};

// The rights checks of Case; with a New value also the checked read and
// write of the path's value, which only a right lets through.
inline void ExpectAccess(TConfigurator& Config, const TAccessCase& Case, const std::string& New = "")
{
  SCOPED_TRACE(Case.User + " " + Case.Path);
  EXPECT_EQ(Config.HasReadAccess(Case.Path, Case.User), Case.Read);
  EXPECT_EQ(Config.HasWriteAccess(Case.Path, Case.User), Case.Write);
  if (New.empty())
    return;
  const std::string Before = Config.GetValue(Case.Path);
  std::string Value = "untouched";
  EXPECT_EQ(Config.GetValueChecked(Case.Path, Case.User, Value), Case.Read);
  EXPECT_EQ(Value, Case.Read ? Before : "");
  EXPECT_EQ(Config.SetValueChecked(Case.Path, New, Case.User), Case.Write);
  EXPECT_EQ(Config.GetValue(Case.Path), Case.Write ? New : Before);
}

class TRightsTextStorage : public TConfigurationStorage
{
public:
  TRightsTextStorage() : TConfigurationStorage("", "") {}
  void Load() override {}
  bool Save() override { return true; }
};

class TRightsFixture
{
public:
  TRightsFixture()
  {
    char Template[] = "/tmp/rights.XXXXXX";
    Directory = ::mkdtemp(Template);
    SetPasswordHashIterations(2);
    GroupsPublished.Publish(ProcessAdminGroups(), &Groups);
    Master = std::make_unique<TTestMaster>(Groups);
    Users().SetInitialPasswordFile(Directory + "/rootpassword");
    Config = std::make_unique<TConfigurator>(Master.get());
    Config->SetRightsGroups(&Groups);
    Config->SetStorage(&Storage);
    Config->Rebind();
    Config->Load(true);
    Config->Rebind();
    AddPeople(*Config, *Master);
  }
  ~TRightsFixture()
  {
    Config.reset();
    Master.reset();
    GroupsPublished.Reset();
    SetPasswordHashIterations(DefaultPasswordHashIterations);
    DeleteDirectoryTree(Directory);
  }

  TAdminUserList& Users() { return *Master->FAdmin->GetUsers(); }

  std::string Directory;
  TRightsTextStorage Storage;
  TAdminRightsGroupCollection Groups;
  TPublishGuard<TConfigurableCollection> GroupsPublished;
  std::unique_ptr<TTestMaster> Master;
  std::unique_ptr<TConfigurator> Config;
};

} // namespace corvalin::test
