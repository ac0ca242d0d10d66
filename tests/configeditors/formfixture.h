// A configuration for the tests of the configurator's tree, grids and forms:
// the rights fixture's people over a root that also holds SAMPLE, a settings
// object with one property of every kind the forms know (ops may change it,
// audit may read it), and SAMPLE.ITEMS, an ordered list of three items of
// which the third is closed to everyone but root.
#pragma once

#include "config/configtypes.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "tests/configeditors/ajaxconfigfixture.h"

#include <memory>
#include <string>

namespace corvalin::test
{

// The item type of TFormItemList. An address string, a number limited to 0 to 100 and an
// enumeration give the list three columns of different kinds.
class TFormItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TFormItem;
    // A function-local static is built on the first call and shared by later ones, and the
    // language makes that first build thread-safe. The three classes below repeat the pattern,
    // each naming its own base class as the second template argument.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableCollectionItem>("TFormItem")
            .Add<TIPv4String>("Address", &C::FAddress, StoredField(&C::FAddress), Shown("Address", "Where."))
            .Add("Weight", &C::FWeight, StoredField(&C::FWeight), Shown("Weight", "How much.").Limits(0, 100))
            .Add("Facility", &C::FFacility, StoredField(&C::FFacility), Shown("Facility", "Which."))
            .Build();
    return Table;
  }
  // Code that holds a base reference reaches this class's table through the virtual call; the
  // static function alone cannot be dispatched that way. A new property class needs both
  // functions.
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TFormItem(TConfigurableCollection& Collection) : TConfigurableCollectionItem(Collection)
  {
    SetStoredInFile(true);
  }

  std::string FAddress;
  // Zero is the lower limit declared for Weight, so a new item starts inside its range.
  int32_t FWeight = 0;
  TExampleFacility FFacility = efKernel;
};

// The list behind SAMPLE.ITEMS. It declares no data of its own: the class sets the texts of the
// add and delete properties, the object's names and the columns, and leaves the holding of items
// to its base.
class TFormItemList : public TSettingsListOf<TFormItem>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // Describe attaches text and limits to AddItem and DeleteItem, for which this class supplies
    // no member or accessor. Both are marked NotStored, since they are commands that carry an
    // item's name, not settings. The [b] markup in the first text gives the tests a description
    // with formatting in it.
    static const TPropertyTable Table =
        TPropertyTableBuilder<TFormItemList, TSettingsList>("TFormItemList")
            .Describe("AddItem", Shown("Add item", "Name of the [b]new[/b] item.").NotStored().Limits(0, 64))
            .Describe("DeleteItem", Shown("Delete item", "Item to delete.").NotStored().Limits(0, 64))
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  TFormItemList() : TSettingsListOf<TFormItem>(ltBackupAndSpreadsheet)
  {
    // This name becomes a step in the paths the fixture uses, such as SAMPLE.ITEMS.ADDITEM, so
    // changing it means changing those paths as well.
    SetObjectName("items");
    SetVisibleName("Items");
    SetAllowOrdering(true);
    // The columns are given as text and repeat the property names in TFormItem's table. The
    // compiler does not connect the two, so a renamed property has to be renamed here too.
    for (const char* Column : {"Address", "Weight", "Facility"})
      ItemColumns().Add(Column);
  }
};

// The object whose forms are tested. It owns its choice lists, its selections, its lines and its
// items, and exposes them through one property table next to plain fields.
class TFormSample : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TFormSample;
    // Entries come in several shapes. Plain fields are given with StoredField; Zone, Picks and
    // Lines go through a getter and a setter; State, Uptime and Online are limited to uaRead and
    // not stored. Entries with NoGetter are actions: they can be written but have no value to read
    // back. The explicit type argument, such as TIPv4String on a std::string member, is what tells
    // otherwise equal strings apart.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TFormSample")
            .Add("Title", &C::FTitle, StoredField(&C::FTitle),
                 Shown("Title", "A [b]plain[/b] text.").Limits(0, 80))
            .Add<TIPv4String>("Address", &C::FAddress, StoredField(&C::FAddress), Shown("Address", "IPv4."))
            .Add<TIPv6String>("Address6", &C::FAddress6, StoredField(&C::FAddress6),
                              Shown("Address6", "IPv6."))
            .Add<TIPv4orV6String>("Either", &C::FEither, StoredField(&C::FEither), Shown("Either", "Any."))
            .Add<TIPv4NetmaskString>("Mask", &C::FMask, StoredField(&C::FMask), Shown("Mask", "Netmask."))
            .Add<THostnameString>("Host", &C::FHost, StoredField(&C::FHost), Shown("Host", "Host name."))
            .Add<TPhoneNumberString>("Phone", &C::FPhone, StoredField(&C::FPhone), Shown("Phone", "Number."))
            .Add<TEmailString>("Mail", &C::FMail, StoredField(&C::FMail), Shown("Mail", "Address."))
            .Add<TPasswordString>("Secret", &C::FSecret, StoredField(&C::FSecret),
                                  Shown("Secret", "Shared secret.").Limits(4, 32))
            .Add<TMemoString>("Notes", &C::FNotes, StoredField(&C::FNotes), Shown("Notes", "Free text."))
            .Add<THTMLMemoString>("Page", &C::FPage, StoredField(&C::FPage), Shown("Page", "HTML text."))
            .Add("Count", &C::FCount, StoredField(&C::FCount), Shown("Count", "A number.").Limits(1, 65535))
            .Add("Ratio", &C::FRatio, StoredField(&C::FRatio), Shown("Ratio", "A fraction.").Limits(0, 1.5))
            .Add("Enabled", &C::FEnabled, StoredField(&C::FEnabled), Shown("Enabled", "On or off."))
            .Add("Facility", &C::FFacility, StoredField(&C::FFacility), Shown("Facility", "An enumeration."))
            .Add("Zone", &C::GetZone, &C::SetZone, Shown("Zone", "One of a set."))
            .Add("Picks", &C::GetPicks, &C::SetPicks, Shown("Picks", "Several of a set."))
            .Add("Lines", &C::GetLines, &C::SetLines, Shown("Lines", "A list of lines."))
            .Add("Items", &C::GetItems, Shown("Items", "The list."))
            .Add("State", &C::FState, Shown("State", "Read-only text.").Access(uaRead).NotStored())
            .Add("Uptime", &C::FUptime, Shown("Uptime", "Read-only number.").Access(uaRead).NotStored())
            .Add("Online", &C::FOnline, Shown("Online", "Read-only flag.").Access(uaRead).NotStored())
            .Add("Hidden", &C::FHidden, StoredField(&C::FHidden), Hidden)
            .Add<bool>("Reset", NoGetter, &C::SetReset, Shown("Reset", "Starts over.").NotStored())
            .Add<THostnameString>("Ping", NoGetter, &C::SetPing,
                                  Shown("Ping", "Pings a host.").NotStored().Limits(0, 255))
            .Add<TPasswordString>("Rekey", NoGetter, &C::SetPing, Shown("Rekey", "No button.").NotStored())
            .Add<bool>("ApplySettings", NoGetter, &C::SetReset,
                       Shown("Apply now", "Makes the [i]changes[/i] work.").NotStored())
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The member initializers have already built FZone and FPicks when this body runs, so the
  // choices are added to lists that the two selections were constructed from while still empty.
  TFormSample()
  {
    SetObjectName("sample");
    SetVisibleName("Sample");
    SetStoredInFile(true);
    for (const char* Choice : {"north", "south"})
      FZoneChoices.Add(Choice);
    for (const char* Choice : {"red", "green", "blue"})
      FPickChoices.Add(Choice);
    AJAXTools().AddTool("ping", "Ping tool", "", false, false);
  }

  // The getters hand out plain pointers to objects that the unique_ptr members keep owning.
  // Callers must not delete them or use them after the sample is gone.
  TVirtualStringEnumeration* GetZone() const { return FZone.get(); }
  // Takes over just the selected value; the choices stay those of this object, even if Source was
  // built over another list.
  void SetZone(const TVirtualStringEnumeration& Source) { FZone->SetValue(Source.GetValue()); }
  TVirtualStringsStringListSelection* GetPicks() const { return FPicks.get(); }
  void SetPicks(const TVirtualStringsStringListSelection& Source) { FPicks->Assign(Source); }
  TMemoStringList* GetLines() const { return FLines.get(); }
  void SetLines(const TMemoStringList& Source) { FLines->Assign(Source); }
  // The table has no setter for Items, so the list is changed through its own properties and items
  // and is not replaced as a whole.
  TFormItemList* GetItems() const { return FItems.get(); }
  // Serves both Reset and ApplySettings. The argument is ignored, so writing false counts as well,
  // and a test that writes each property once finds Resets at 2.
  void SetReset(bool) { ++Resets; }
  // Discards its text. Ping and Rekey share it: the tests need properties of these two types that
  // can be written, not an effect.
  void SetPing(const std::string&) {}

  std::string FTitle;
  std::string FAddress, FAddress6, FEither, FMask, FHost, FPhone, FMail, FSecret, FNotes, FPage;
  // The starting values of Count and Ratio lie inside their declared limits: 1 is the lowest Count
  // allowed, and 0.5 lies between 0 and 1.5.
  int32_t FCount = 1;
  double FRatio = 0.5;
  bool FEnabled = false;
  TExampleFacility FFacility = efUser;
  // Both choice lists must stay declared before FZone and FPicks. Members are initialized in
  // declaration order, and the initializers below take these lists by name.
  TStringList FZoneChoices;
  TStringList FPickChoices;
  std::unique_ptr<TVirtualStringEnumeration> FZone =
      std::make_unique<TVirtualStringEnumeration>(FZoneChoices);
  std::unique_ptr<TVirtualStringsStringListSelection> FPicks =
      std::make_unique<TVirtualStringsStringListSelection>(FPickChoices, false);
  std::unique_ptr<TMemoStringList> FLines = std::make_unique<TMemoStringList>();
  std::unique_ptr<TFormItemList> FItems = std::make_unique<TFormItemList>();
  // The three read-only values are fixed here, so a test can expect "running", 42 and true without
  // setting anything up.
  std::string FState = "running";
  int32_t FUptime = 42;
  bool FOnline = true;
  std::string FHidden;
  // Absent from the property table, so a test reads it straight from the object and no path leads
  // to it.
  int32_t Resets = 0;
};

// The root of the tree: everything TTestMaster has, plus the sample under the name that begins the
// SAMPLE paths.
class TFormMaster : public TTestMaster
{
public:
  static const TPropertyTable& ClassProperties()
  {
    static const TPropertyTable Table = TPropertyTableBuilder<TFormMaster, TTestMaster>("TFormMaster")
                                            .Add("Sample", &TFormMaster::FSample)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  explicit TFormMaster(TAdminRightsGroupCollection& Groups) : TTestMaster(Groups)
  {
    // The property is also entered in the object's own metadata, with uaReadWrite, in addition to
    // the class table above. Both entries use the name Sample and have to agree.
    MetaData().AddProperty("Sample", "Sample", "", true, uaReadWrite);
  }
  std::unique_ptr<TFormSample> FSample = std::make_unique<TFormSample>();
};

// The configurator over TFormMaster, SAMPLE filled in and its rights given.
class TFormFixture : public TAjaxConfigFixtureOf<TAjaxConfigProcessor, TFormMaster>
{
public:
  // The order matters: the items have to exist before GetItem can fetch them for their rights and
  // before their values can be set by path. Rebind follows once the tree has its final shape.
  TFormFixture()
  {
    TConfigurator& Config = *Rights.Config;
    TFormSample& Sample = *Rights.Master->FSample;
    Config.SetValue("ADMINRIGHTS.USERS.ROOT.PASSWORD", "root-pw");
    // Items are created by writing their names to ADDITEM, as a form would do it. The order of the
    // names fixes the positions used below: first is item 0 and second is item 1.
    for (const char* Name : {"first", "second", "third"})
      Config.SetValue("SAMPLE.ITEMS.ADDITEM", Name);
    // Rights are each object's own; the third item keeps root's alone.
    for (TConfigurableBase* Object :
         {static_cast<TConfigurableBase*>(&Sample), static_cast<TConfigurableBase*>(Sample.GetItems()),
          static_cast<TConfigurableBase*>(Sample.GetItems()->GetItem(0)),
          static_cast<TConfigurableBase*>(Sample.GetItems()->GetItem(1))})
    {
      // The two groups go into separate lists, ops for writing and audit for reading. The four
      // objects are handled one by one, because rights given to the list do not reach its items.
      Object->GetAdminGroupsWrite()->Add("ops");
      Object->GetAdminGroupsRead()->Add("audit");
    }
    // Each value goes to a different column and none to the third item, so the rows differ from
    // one another.
    Config.SetValue("SAMPLE.ITEMS.FIRST.ADDRESS", "10.0.0.1");
    Config.SetValue("SAMPLE.ITEMS.SECOND.WEIGHT", "12345");
    // The enumeration is written by the name of its enumerator, not by a number.
    Config.SetValue("SAMPLE.ITEMS.SECOND.FACILITY", "efLocal0");
    Config.Rebind();
  }
  TFormSample& Sample() { return *Rights.Master->FSample; }
  // Short form for a request about one path; it returns the reply's text and drops the rest.
  std::string Ask(const std::string& Session, const std::string& Action, const std::string& Path)
  {
    // The qualified name is needed: this class's Ask hides the base's, so an unqualified call with
    // a parameter list would not find it.
    return TAjaxConfigFixtureOf::Ask({{"sessionid", Session}, {"action", Action}, {"inspect", Path}}).Text;
  }
};

} // namespace corvalin::test
