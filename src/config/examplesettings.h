// A complete settings object and a complete list, to copy when writing new
// settings classes. Nothing in the daemon uses them; the tests keep them
// working.
//
// The pattern:
//   1. Declare enumerations with CORVALIN_ENUM (values with their two-letter
//      prefix: that is how the XML file and the user interfaces show them).
//   2. Derive from TConfigurableObject, TSettingsListOf<Item> (a list the
//      user interfaces edit) or TConfigurableCollectionItem; declare
//      ClassProperties() and override Properties() (two lines).
//   3. Publish the properties in ClassProperties(), in the order the user
//      interfaces and the XML file shall list them, chained to the base
//      class's table through the builder's second template argument. One
//      line per property: name, accessors, and Shown(caption, help) with its
//      limits, storage and access, or Hidden (propertydeclaration.h).
//   4. Setters that only store use StoredField (with a check such as
//      InRange); setters with more to do call StoreChanged or StoreValid,
//      which keep the old value on a bad one, log at Error where a message
//      is given, store, and announce the change.
//   5. The constructor sets name, caption, description and StoredInFile;
//      MetaData().AddProperty stays only for metadata that really differs
//      from object to object.
//   6. Add the class to its subsystem's Register<Sub>SettingsClasses
//      (settingsclasses.cpp); the registry test then checks it.
#pragma once

#include "config/configtypes.h"
#include "config/configurableobject.h"
#include "config/settingslist.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

CORVALIN_ENUM(TExampleFacility, efKernel, efUser, efDaemon, efLocal0);

class TExampleServer : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TExampleServer(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    SetStoredInFile(true);
  }

  const std::string& GetAddress() const { return FAddress; }
  void SetAddress(const std::string& Value) { StoreChanged(FAddress, Value); }

private:
  std::string FAddress;
};

inline const TPropertyTable& TExampleServer::ClassProperties()
{
  using C = TExampleServer;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TExampleServer")
                                          .Add<TIPv4String>("Address", &C::FAddress, &C::SetAddress,
                                                            Shown("Address", "Address of the log server."))
                                          .Build();
  return Table;
}

class TExampleServerList : public TSettingsListOf<TExampleServer>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TExampleServerList() : TSettingsListOf<TExampleServer>(ltBackupAndSpreadsheet)
  {
    SetObjectName("servers");
    SetVisibleName("Log servers");
  }
};

inline const TPropertyTable& TExampleServerList::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TExampleServerList, TSettingsList>("TExampleServerList")
          .Describe("AddItem", Shown("Add server", "Name of the server to add.").NotStored().Limits(0, 64))
          .Describe("DeleteItem", Shown("Delete server", "Server to delete.").NotStored().Limits(0, 64))
          .Build();
  return Table;
}

class TExampleSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TExampleSettings()
  {
    SetObjectName("example");
    SetVisibleName("Example");
    SetDescription("Sends the log to [b]remote servers[/b].");
    SetStoredInFile(true);
  }

  bool GetEnabled() const { return FEnabled; }
  int32_t GetPort() const { return FPort; }
  TExampleFacility GetFacility() const { return FFacility; }
  TExampleServerList* GetServers() const { return FServers.get(); }
  int32_t GetApplyCount() const { return FApplyCount; }
  void SetApplySettings(bool) { ++FApplyCount; }

private:
  bool FEnabled = false;
  int32_t FPort = 514;
  TExampleFacility FFacility = efUser;
  std::unique_ptr<TExampleServerList> FServers = std::make_unique<TExampleServerList>();
  int32_t FApplyCount = 0;
};

inline const TPropertyTable& TExampleSettings::ClassProperties()
{
  using C = TExampleSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TExampleSettings")
          .Add("Enabled", &C::FEnabled, StoredField(&C::FEnabled), Shown("Enabled", "Switches sending on."))
          .Add("Port", &C::FPort, StoredField(&C::FPort, InRange(1, 65535)),
               Shown("Port", "UDP port of the servers.").Limits(1, 65535))
          .Add("Facility", &C::FFacility, StoredField(&C::FFacility),
               Shown("Facility", "Facility of the messages."))
          .Add("Servers", &C::GetServers, Shown("Servers", "Where the messages go."))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                     Shown("Apply", "Applies the settings.").NotStored())
          .Build();
  return Table;
}

} // namespace corvalin
