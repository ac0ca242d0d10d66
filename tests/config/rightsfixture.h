// A configuration as the daemon runs it, for the tests of users' rights: the
// administration settings beside two example settings objects, loaded behind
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

#include <cstdlib>
#include <memory>
#include <string>

namespace corvalin::test
{

class TRightsMaster : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TRightsMaster;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TRightsMaster")
                                            .Add("Adminrights", &C::FAdmin)
                                            .Add("Example", &C::FExample)
                                            .Add("Logging", &C::FLogging)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRightsMaster(TAdminRightsGroupCollection& Groups)
      : FAdmin(std::make_unique<TAdminSettings>(Groups))
  {
    SetObjectName("master");
    SetStoredInFile(true);
    for (const char* Name : {"Adminrights", "Example", "Logging"})
      MetaData().AddProperty(Name, Name, "", true, uaReadWrite);
  }

  std::unique_ptr<TAdminSettings> FAdmin;
  std::unique_ptr<TExampleSettings> FExample = std::make_unique<TExampleSettings>();
  std::unique_ptr<TExampleSettings> FLogging = std::make_unique<TExampleSettings>();
};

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
    SetAdminGroupCollection(&Groups);
    Master = std::make_unique<TRightsMaster>(Groups);
    Users().SetInitialPasswordFile(Directory + "/rootpassword");
    Config = std::make_unique<TConfigurator>(Master.get());
    Config->SetRightsGroups(&Groups);
    Config->SetStorage(&Storage);
    Config->Rebind();
    Config->Load(true);
    Config->Rebind();
    for (const char* Name : {"alice", "bob", "carol"})
    {
      Config->SetValue("ADMINRIGHTS.USERS.ADDITEM", Name);
      Config->SetValue(std::string("ADMINRIGHTS.USERS.") + Name + ".PASSWORD", std::string(Name) + "-pw");
    }
    for (const char* Name : {"ops", "audit"})
      Config->SetValue("ADMINRIGHTS.GROUPS.ADDITEM", Name);
    Config->SetValue("ADMINRIGHTS.GROUPS.OPS.MEMBERS", "alice");
    Config->SetValue("ADMINRIGHTS.GROUPS.AUDIT.MEMBERS", "bob");
    Master->FExample->GetAdminGroupsWrite()->Add("ops");
    Master->FExample->GetAdminGroupsRead()->Add("audit");
  }
  ~TRightsFixture()
  {
    Config.reset();
    Master.reset();
    SetAdminGroupCollection(nullptr);
    SetPasswordHashIterations(DefaultPasswordHashIterations);
    DeleteDirectoryTree(Directory);
  }

  TAdminUserList& Users() { return *Master->FAdmin->GetUsers(); }

  std::string Directory;
  TRightsTextStorage Storage;
  TAdminRightsGroupCollection Groups;
  std::unique_ptr<TRightsMaster> Master;
  std::unique_ptr<TConfigurator> Config;
};

} // namespace corvalin::test
