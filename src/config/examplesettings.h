// A complete settings object and a complete list, to copy when writing new
// settings classes. Nothing in the daemon uses them; the tests keep them
// working.
//
// The pattern:
//   1. Declare enumerations with CORVALIN_ENUM (values with their two-letter
//      prefix: that is how the XML file and the user interfaces show them).
//   2. Derive from TConfigurableObject, TConfigurableCollection(Of<Item>) or
//      TConfigurableCollectionItem; declare ClassProperties() and override
//      Properties() (two lines).
//   3. Publish the properties in ClassProperties(), in the order the user
//      interfaces and the XML file shall list them, chained to the base
//      class's table through the builder's second template argument.
//   4. In the constructor: name, caption, description, StoredInFile, and one
//      MetaData().AddProperty per property the user interfaces may see
//      (without an entry a property is neither readable, writable nor
//      stored).
//   5. A settings list registers its AJAX tools (AddSettingsCollectionTools).
//   6. Setters validate, keep the old value on a bad one (logging at Error
//      where there is a message), store, and call Changed(false).
#pragma once

#include "config/configtoollist.h"
#include "config/configtypes.h"
#include "config/configurablecollection.h"
#include "config/configurableobject.h"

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
    MetaData().AddProperty("Address", "Address", "Address of the log server.", true, uaReadWrite);
  }

  const std::string& GetAddress() const { return FAddress; }
  void SetAddress(const std::string& Value)
  {
    if (Value == FAddress)
      return;
    FAddress = Value;
    Changed(false);
  }

private:
  std::string FAddress;
};

inline const TPropertyTable& TExampleServer::ClassProperties()
{
  using C = TExampleServer;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TExampleServer")
                                          .Add<TIPv4String>("Address", &C::GetAddress, &C::SetAddress)
                                          .Build();
  return Table;
}

class TExampleServerList : public TConfigurableCollectionOf<TExampleServer>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TExampleServerList()
  {
    SetObjectName("servers");
    SetVisibleName("Log servers");
    MetaData().AddProperty("AddItem", "Add server", "Name of the server to add.", false, uaReadWrite, 0, 64);
    MetaData().AddProperty("DeleteItem", "Delete server", "Server to delete.", false, uaReadWrite, 0, 64);
    AddSettingsCollectionTools(AJAXTools());
  }
};

inline const TPropertyTable& TExampleServerList::ClassProperties()
{
  using C = TExampleServerList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TExampleServerList")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem)
          .Add<TConfigurableCollectionEnumerationString>("DeleteItem", NoGetter, &C::SetDeleteItem)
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
    MetaData().AddProperty("Enabled", "Enabled", "Switches sending on.", true, uaReadWrite);
    MetaData().AddProperty("Port", "Port", "UDP port of the servers.", true, uaReadWrite, 1, 65535);
    MetaData().AddProperty("Facility", "Facility", "Facility of the messages.", true, uaReadWrite);
    MetaData().AddProperty("Servers", "Servers", "Where the messages go.", true, uaReadWrite);
    MetaData().AddProperty("ApplySettings", "Apply", "Applies the settings.", false, uaReadWrite);
  }

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value)
  {
    if (Value == FEnabled)
      return;
    FEnabled = Value;
    Changed(false);
  }
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t Value)
  {
    if (Value < 1 || Value > 65535 || Value == FPort)
      return;
    FPort = Value;
    Changed(false);
  }
  TExampleFacility GetFacility() const { return FFacility; }
  void SetFacility(TExampleFacility Value)
  {
    if (Value == FFacility)
      return;
    FFacility = Value;
    Changed(false);
  }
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
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TExampleSettings")
                                          .Add("Enabled", &C::GetEnabled, &C::SetEnabled)
                                          .Add("Port", &C::GetPort, &C::SetPort)
                                          .Add("Facility", &C::GetFacility, &C::SetFacility)
                                          .Add("Servers", &C::GetServers)
                                          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings)
                                          .Build();
  return Table;
}

} // namespace corvalin
