// A small configuration tree of test settings classes: a root object with a
// property of every value type, a nested object with string lists, a VLAN
// list, a tunnel list whose tunnels hold a channel list, a reference to a
// VLAN and a selection of VLANs, and an administrator group collection.
#pragma once

#include "config/configtypes.h"
#include "config/configurablecollection.h"
#include "config/configurableobject.h"
#include "config/rttimanager.h"
#include "config/virtualstring.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvalin::test
{

CORVALIN_ENUM(TParityMode, pmNone, pmSingleParity, pmDoubleParity, pmDuplicate, pmTriplicate,
              pmQuadruplicate);
CORVALIN_ENUM(TTestWeekDay, wdMonday, wdTuesday, wdWednesday, wdThursday, wdFriday, wdSaturday, wdSunday);
// The last value lacks the common prefix and is not offered.
CORVALIN_ENUM(TTestLevel, tlLow, tlHigh, Internal);

// Stores a value and reports the change when it differs.
template <typename T>
void Store(TConfigurableBase& Object, T& Field, const T& Value)
{
  // An equal value returns early, so writing 5 twice over an initial 1 reports one change, not
  // two. The field is assigned before Changed runs, so whatever reacts to the report already finds
  // the new value. Field and Value must deduce the same T, which means a setter has to take
  // exactly the type of its field.
  if (Field == Value)
    return;
  Field = Value;
  Object.Changed(false);
}

// An item type without properties of its own; its table adds just the class name to what
// TConfigurableCollectionItem provides.
class TTestGroup : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // The local static is built on the first call and then shared by all objects of the class. The
    // tables of the other classes here work the same way, so a table must not depend on the state
    // of one object.
    static const TPropertyTable Table =
        TPropertyTableBuilder<TTestGroup, TConfigurableCollectionItem>("TTestGroup").Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTestGroup(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    // A group takes its access groups from the very collection it belongs to, and this binding is
    // made before the root group is inserted.
    BindAccessGroups(&Collection);
    InsertRootGroup();
    SetStoredInFile(true);
  }
};

// The list of groups, which is also its own source of access groups, as the constructor passes
// itself to BindAccessGroups.
class TTestGroupList : public TConfigurableCollectionOf<TTestGroup>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestGroupList;
    // With NoGetter these properties can be written but not read. They act as commands: the text
    // written is the argument, and the setters come from the collection base class.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollection>("TTestGroupList")
                                            .Add("AddItem", NoGetter, &C::SetAddItem)
                                            .Add("DeleteItem", NoGetter, &C::SetDeleteItem)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestGroupList()
  {
    BindAccessGroups(this);
    SetObjectName("adminrights");
    SetVisibleName("Groups");
  }
};

// A VLAN item that describes its property in its own metadata, so each VLAN carries a separate
// copy, unlike the channels below.
class TTestVLAN : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestVLAN;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTestVLAN")
                                            .Add("VLANId", &C::FVLANId, &C::SetVLANId)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTestVLAN(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    SetStoredInFile(true);
    // The range 1 to 4094 is stated in the metadata alone. SetVLANId stores what it is given, and
    // a new VLAN starts at 0, outside that range, until a number is set.
    MetaData().AddProperty("VLANId", "VLAN ID", "Number of the VLAN.", true, uaReadWrite, 1, 4094);
  }
  void SetVLANId(int32_t Value) { Store(*this, FVLANId, Value); }

private:
  int32_t FVLANId = 0;
};

// Tunnels refer to the items of this list, both for their single VLAN and for their selection of
// VLANs.
class TTestVLANList : public TConfigurableCollectionOf<TTestVLAN>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestVLANList;
    // DeleteItem names its value type explicitly here, while the other lists let the setter decide
    // it. This gives the tests both forms of the same command.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableCollection>("TTestVLANList")
            .Add("AddItem", NoGetter, &C::SetAddItem)
            .Add<TConfigurableCollectionEnumerationString>("DeleteItem", NoGetter, &C::SetDeleteItem)
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestVLANList()
  {
    SetObjectName("vlans");
    SetVisibleName("VLANs");
    MetaData().AddProperty("AddItem", "Add VLAN", "Name of the VLAN to add.", false, uaReadWrite, 0, 64);
    MetaData().AddProperty("DeleteItem", "Delete VLAN", "VLAN to delete.", false, uaReadWrite, 0, 64);
  }
};

// A channel item that relies on metadata kept once by its list instead of filling its own.
class TTestChannel : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestChannel;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTestChannel")
                                            .Add<TIPv4String>("Address", &C::FAddress, &C::SetAddress)
                                            .Add("Weight", &C::FWeight, &C::SetWeight)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTestChannel(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    SetStoredInFile(true);
    // Switches the item to the descriptions that TTestChannelList adds to SharedItemMetaData. A
    // new channel property therefore needs its description there, not in this constructor.
    UseSharedMetaData();
  }
  void SetAddress(const std::string& Value) { Store(*this, FAddress, Value); }
  void SetWeight(int32_t Value) { Store(*this, FWeight, Value); }

private:
  std::string FAddress;
  int32_t FWeight = 1;
};

class TTestChannelList : public TConfigurableCollectionOf<TTestChannel>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestChannelList;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollection>("TTestChannelList")
                                            .Add("AddItem", NoGetter, &C::SetAddItem)
                                            .Add("DeleteItem", NoGetter, &C::SetDeleteItem)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestChannelList()
  {
    SetObjectName("channels");
    SetVisibleName("Channels");
    SetAllowOrdering(true);
    // Filled in the list's constructor, so the shared descriptions are complete before the first
    // channel can be created.
    SharedItemMetaData().AddProperty("Address", "Address", "Peer address.", true, uaReadWrite);
    SharedItemMetaData().AddProperty("Weight", "Weight", "Share of the traffic.", true, uaReadWrite, 1, 100);
    MetaData().AddProperty("AddItem", "Add channel", "", false, uaReadWrite);
  }
};

class TTestTunnelList;

// A tunnel owns its channel list, its VLAN reference and its VLAN selection, while the VLANs
// themselves stay in a list owned by the root.
class TTestTunnel : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Defined further down because it casts the collection to TTestTunnelList, and that cast needs
  // the complete class.
  explicit TTestTunnel(TConfigurableCollection& Collection);

  TParityMode GetMode() const { return FMode; }
  void SetMode(TParityMode Value) { Store(*this, FMode, Value); }
  void SetPassword(const std::string& Value) { Store(*this, FPassword, Value); }
  void SetCommunity(const std::string& Value) { Store(*this, FCommunity, Value); }
  void SetPort(int32_t Value)
  {
    // Values outside 1 to 65535 are dropped without an error: writing 0 or 65536 to a new tunnel
    // leaves 443, and no change is reported.
    if (Value > 0 && Value < 65536)
      Store(*this, FPort, Value);
  }
  TTestChannelList* GetChannels() const { return FChannels.get(); }
  TConfigurableCollectionEnumeration* GetVLAN() const { return FVLAN.get(); }
  // Takes over the chosen item and keeps the tunnel's own enumeration object, so a pointer
  // obtained from GetVLAN stays valid after a write.
  void SetVLAN(const TConfigurableCollectionEnumeration& Source) { FVLAN->SetItem(Source.GetItem()); }
  TConfigurableCollectionSelection* GetVLANs() const { return FVLANs.get(); }
  void SetVLANs(const TConfigurableCollectionSelection& Source) { FVLANs->Assign(Source); }
  // Refuses by throwing, as a failing conversion inside a setter would.
  void SetKey(const std::string& Value)
  {
    // The check comes before the assignment, so a refused text such as "a!b" leaves the former key
    // in place. An accepted key is assigned directly and not through Store, so this setter does
    // not call Changed.
    if (Value.find('!') != std::string::npos)
      throw std::invalid_argument("refused");
    FKey = Value;
  }
  const std::string& GetAddress() const { return FAddress; }
  void SetAddress(const std::string& Value) { Store(*this, FAddress, Value); }

private:
  TParityMode FMode = pmNone;
  std::string FPassword;
  std::string FCommunity;
  std::string FAddress;
  int32_t FPort = 443;
  // The property table reads and writes this field through its member pointer, so there is no
  // setter to change when its handling changes.
  int32_t FPIN = 0;
  std::string FKey;
  std::unique_ptr<TTestChannelList> FChannels = std::make_unique<TTestChannelList>();
  // These two have no initialiser because they need the VLAN list, which is known only once the
  // constructor has the collection.
  std::unique_ptr<TConfigurableCollectionEnumeration> FVLAN;
  std::unique_ptr<TConfigurableCollectionSelection> FVLANs;
};

// Carries a reference to the VLAN list so that each new tunnel can reach it through its
// collection.
class TTestTunnelList : public TConfigurableCollectionOf<TTestTunnel>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestTunnelList;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollection>("TTestTunnelList")
                                            .Add("AddItem", NoGetter, &C::SetAddItem)
                                            .Add("DeleteItem", NoGetter, &C::SetDeleteItem)
                                            .Add("ClearItems", NoGetter, &C::SetClearItems)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The reference is kept, not a copy, so the VLAN list must outlive this list and its tunnels.
  explicit TTestTunnelList(TTestVLANList& VLANs) : FVLANs(VLANs)
  {
    SetObjectName("tunnels");
    SetVisibleName("Tunnels");
    SetAllowOrdering(true);
    // The text has to match the property name registered in the table of TTestTunnel.
    SetUniqueKey("Address");
    MetaData().AddProperty("AddItem", "Add tunnel", "Name of the tunnel to add.", false, uaReadWrite, 0, 64);
    MetaData().AddProperty("DeleteItem", "Delete tunnel", "Tunnel to delete.", false, uaReadWrite, 0, 64);
  }
  TTestVLANList& VLANs() const { return FVLANs; }

private:
  TTestVLANList& FVLANs;
};

// The cast is unchecked, so a tunnel may be created only inside a TTestTunnelList; with another
// collection the behaviour is undefined. The enumeration takes the VLAN list by reference and the
// selection takes it by pointer, but both refer to the same list.
inline TTestTunnel::TTestTunnel(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FVLAN(std::make_unique<TConfigurableCollectionEnumeration>(
                                                   static_cast<TTestTunnelList&>(Collection).VLANs())),
      FVLANs(std::make_unique<TConfigurableCollectionSelection>(
          &static_cast<TTestTunnelList&>(Collection).VLANs()))
{
  SetStoredInFile(true);
  // PIN and Key are in the property table but get no entry here, so the table and the metadata of
  // a tunnel differ on purpose of neither being derived from the other.
  MetaData().AddProperty("Mode", "Parity mode", "How lost slices are recovered.", true, uaReadWrite);
  MetaData().AddProperty("Password", "Password", "Shared secret of the tunnel.", true, uaReadWrite, 0, 64);
  MetaData().AddProperty("Community", "Community", "", true, uaReadWrite);
  MetaData().AddProperty("Port", "Port", "", true, uaReadWrite, 1, 65535);
  MetaData().AddProperty("Address", "Address", "", true, uaReadWrite);
  MetaData().AddProperty("Channels", "Channels", "", true, uaReadWrite);
  MetaData().AddProperty("VLAN", "Default VLAN", "", true, uaReadWrite);
  MetaData().AddProperty("VLANs", "Allowed VLANs", "", true, uaReadWrite);
  // Ties the values offered for VLAN to the same list that FVLAN refers to, so an offered name can
  // be found there.
  MetaData().SetValueSource("VLAN", static_cast<TTestTunnelList&>(Collection).VLANs());
}

inline const TPropertyTable& TTestTunnel::ClassProperties()
{
  using C = TTestTunnel;
  // Secrecy is given in two ways. Password and Key get it from the type TPasswordString, while
  // Secret() marks the property added just before it, here Community and PIN. Moving a line
  // between an Add and its Secret() would mark another property.
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTestTunnel")
                                          .Add("Mode", &C::GetMode, &C::SetMode)
                                          .Add<TPasswordString>("Password", &C::FPassword, &C::SetPassword)
                                          .Add("Community", &C::FCommunity, &C::SetCommunity)
                                          .Secret()
                                          .Add("Port", &C::FPort, &C::SetPort)
                                          .Add<TIPv4String>("Address", &C::GetAddress, &C::SetAddress)
                                          .Add("Channels", &C::GetChannels)
                                          .Add("VLAN", &C::GetVLAN, &C::SetVLAN)
                                          .Add("VLANs", &C::GetVLANs, &C::SetVLANs)
                                          .Add("PIN", &C::FPIN, &C::FPIN)
                                          .Secret()
                                          .Add<TPasswordString>("Key", &C::FKey, &C::SetKey)
                                          .Build();
  return Table;
}

// A nested object with one checked text type and two string lists, one held by pointer and one
// held directly.
class TTestGeneral : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TTestGeneral;
    // Notes and Lines have no setter in the table. Notes is registered through a unique_ptr and
    // Lines as a plain member, so both ways of holding a list are exercised.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TTestGeneral")
                                            .Add<THostnameString>("Hostname", &C::FHostname, &C::SetHostname)
                                            .Add("Notes", &C::FNotes)
                                            .Add("Lines", &C::FLines)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestGeneral()
  {
    SetObjectName("general");
    SetVisibleName("General settings");
    SetStoredInFile(true);
    MetaData().AddProperty("Hostname", "Host name", "Name of the appliance.", true, uaReadWrite, 0, 63);
    MetaData().AddProperty("Notes", "Notes", "", true, uaReadWrite);
  }
  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& Value) { Store(*this, FHostname, Value); }
  TMemoStringList& Notes() { return *FNotes; }
  TStringList& Lines() { return FLines; }

private:
  std::string FHostname;
  std::unique_ptr<TMemoStringList> FNotes = std::make_unique<TMemoStringList>();
  TStringList FLines;
};

// The root owns the whole tree except the group collection. Its fields are public so that tests
// can compare them directly with what came through the view.
class TTestRoot : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TTestRoot();

  bool FEnabled = false;
  int32_t FCount = 0;
  uint32_t FSize = 0;
  int64_t FBig = 0;
  int16_t FSmall = 0;
  double FRatio = 0;
  double FStarted = 0;
  std::string FName;
  std::string FAddress;
  std::string FSecret;
  TParityMode FMode = pmNone;
  TEnumSet<TTestWeekDay> FDays;
  TTestLevel FLevel = tlLow;
  int32_t FApplyCount = 0;
  // Must stay declared before FChoice, which is built on this list; members are destroyed in
  // reverse order, so the list then outlives its user.
  TStringList FChoiceList;
  std::unique_ptr<TTestGeneral> FGeneral = std::make_unique<TTestGeneral>();
  std::unique_ptr<TTestVLANList> FVLANs = std::make_unique<TTestVLANList>();
  // Initialised from *FVLANs, so FVLANs has to be declared earlier. The reverse order of
  // destruction also removes the tunnels before the VLANs they refer to.
  std::unique_ptr<TTestTunnelList> FTunnels = std::make_unique<TTestTunnelList>(*FVLANs);
  std::unique_ptr<TVirtualStringEnumeration> FChoice;
  // A plain pointer that is not owned and is fetched once, while the root is being constructed. A
  // collection published later would not be picked up.
  TConfigurableCollection* FGroups = GetAdminGroupCollection();

  // Lets the table's lambdas share Store through a member pointer. T is deduced from both
  // arguments, which is why the lambda for Small takes int16_t and not int.
  template <typename T>
  void Set(T TTestRoot::*Field, T Value)
  {
    Store(*this, this->*Field, Value);
  }
};

inline const TPropertyTable& TTestRoot::ClassProperties()
{
  using C = TTestRoot;
  // ApplySettings ignores its value and counts the writes, so setting true and then false raises
  // FApplyCount by 2. ReadOnlyCount has no setter and shows that same counter. Started and Ratio
  // are both stored as double, but Started is registered as TDateTimeValue. The Choice setter
  // copies the selected value and leaves the enumeration object in place.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TTestRoot")
          .Add("Enabled", &C::FEnabled, [](C& O, bool V) { O.Set(&C::FEnabled, V); })
          .Add("Count", &C::FCount, [](C& O, int32_t V) { O.Set(&C::FCount, V); })
          .Add("Size", &C::FSize, [](C& O, uint32_t V) { O.Set(&C::FSize, V); })
          .Add("Big", &C::FBig, [](C& O, int64_t V) { O.Set(&C::FBig, V); })
          .Add("Small", &C::FSmall, [](C& O, int16_t V) { O.Set(&C::FSmall, V); })
          .Add("Ratio", &C::FRatio, [](C& O, double V) { O.Set(&C::FRatio, V); })
          .Add<TDateTimeValue>("Started", &C::FStarted, [](C& O, double V) { O.Set(&C::FStarted, V); })
          .Add("Name", &C::FName, [](C& O, std::string V) { O.Set(&C::FName, V); })
          .Add<TIPv4String>("Address", &C::FAddress, [](C& O, std::string V) { O.Set(&C::FAddress, V); })
          .Add<TPasswordString>("Secret", &C::FSecret, [](C& O, std::string V) { O.Set(&C::FSecret, V); })
          .Add("Mode", &C::FMode, [](C& O, TParityMode V) { O.Set(&C::FMode, V); })
          .Add("Days", &C::FDays, [](C& O, TEnumSet<TTestWeekDay> V) { O.Set(&C::FDays, V); })
          .Add("Level", &C::FLevel, [](C& O, TTestLevel V) { O.Set(&C::FLevel, V); })
          .Add("ReadOnlyCount", &C::FApplyCount)
          .Add("ApplySettings", NoGetter, [](C& O, bool) { ++O.FApplyCount; })
          .Add("General", &C::FGeneral)
          .Add("VLANs", &C::FVLANs)
          .Add("Tunnels", &C::FTunnels)
          .Add("Choice", &C::FChoice,
               [](C& O, const TVirtualStringEnumeration& Source) { O.FChoice->SetValue(Source.GetValue()); })
          .Add("Groups", &C::FGroups)
          .Build();
  return Table;
}

inline TTestRoot::TTestRoot()
{
  // The choices are in the list before the enumeration is created over it.
  FChoiceList.Add("first");
  FChoiceList.Add("second");
  FChoice = std::make_unique<TVirtualStringEnumeration>(FChoiceList);
  SetObjectName("root");
  SetVisibleName("Configuration");
  SetStoredInFile(true);
  // The names repeat those of the property table, so a property added there needs an entry here as
  // well. Each gets a caption made from its name, such as "Count caption", and read-write access,
  // even where the table has no setter or no getter.
  for (const char* Name :
       {"Enabled",       "Count",   "Size",   "Big",     "Small",  "Ratio", "Started",
        "Name",          "Address", "Secret", "Mode",    "Days",   "Level", "ReadOnlyCount",
        "ApplySettings", "General", "VLANs",  "Tunnels", "Choice", "Groups"})
    MetaData().AddProperty(Name, std::string(Name) + " caption", "", true, uaReadWrite);
}

// The administrator groups "root" and "ops" (loaded), then a tree bound to
// a view named "CONFIGURATION" with its paths assigned.
class TTreeFixture
{
public:
  // The steps build on each other: groups first, then the root that looks them up, then the view
  // over the root. With Load set to false the loaded hooks of the view are not run, which leaves
  // that step to the test.
  explicit TTreeFixture(bool Load = true)
  {
    // Published before the root is made, because the root fetches the group collection in a member
    // initialiser.
    GroupsPublished.Publish(ProcessAdminGroups(), &Groups);
    Groups.AddNewItem("root", true);
    Groups.AddNewItem("ops", true);
    Groups.AddNewItem("audit", true);
    Groups.Loaded();
    Root = std::make_unique<TTestRoot>();
    View.SetTagName("CONFIGURATION");
    Rebind();
    if (Load)
      View.RunLoadedHooks();
  }
  ~TTreeFixture()
  {
    // Undoes the setup in reverse: the view lets go of the root before the root is destroyed, and
    // the groups are withdrawn last, when no root holds a pointer to them.
    View.SetRTTIObject(nullptr);
    Root.reset();
    GroupsPublished.Reset();
  }

  // Binds the view to the current root and assigns the paths anew. A test that changes the tree
  // without going through Set can call this before it resolves further paths.
  void Rebind()
  {
    View.SetRTTIObject(Root.get());
    View.AssignPaths("");
  }
  // Reads a property by path. Rest receives the property name left over after the last object; if
  // it is empty, the path named an object. That case and an unknown path both return an empty
  // string, just like a property whose text is empty.
  std::string Get(std::string_view Path)
  {
    std::string Rest;
    TRTTIManager* Found = View.ResolvePath(Path, Rest);
    return Found && !Rest.empty() ? Found->GetPropertyText(Rest) : std::string();
  }
  // Writes a property by path and ignores a path that leads to no property. The view is bound
  // again after every call, since a write to AddItem or DeleteItem can change the tree, so views
  // obtained earlier should be looked up again.
  void Set(std::string_view Path, const std::string& Value)
  {
    std::string Rest;
    if (TRTTIManager* Found = View.ResolvePath(Path, Rest); Found && !Rest.empty())
      Found->SetPropertyText(Rest, Value);
    Rebind();
  }
  // The counterpart of Get for objects: here Rest must be empty. The result is null for an unknown
  // path, for a property and for an object that is not a TConfigurableBase. The fixture keeps
  // ownership.
  TConfigurableBase* Object(std::string_view Path)
  {
    std::string Rest;
    TRTTIManager* Found = View.ResolvePath(Path, Rest);
    return Found && Rest.empty() ? dynamic_cast<TConfigurableBase*>(Found->GetRTTIObject()) : nullptr;
  }

  // Declared first and so destroyed last, after the view, the root and the guard that published
  // it.
  TTestGroupList Groups;
  TPublishGuard<TConfigurableCollection> GroupsPublished;
  std::unique_ptr<TTestRoot> Root;
  TRTTIManager View;
};

} // namespace corvalin::test
