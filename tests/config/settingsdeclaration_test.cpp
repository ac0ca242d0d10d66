/*
 * Checks how a settings class turns the lines of its property table into the metadata, access
 * rights and setters of its objects. Small test classes declare, describe, hide or re-publish
 * properties, and the tests read the outcome through MetaData() and Properties(). A table is
 * static and shared by the objects of a class, while metadata belongs to one object and can be
 * changed by its constructor or later. The last tests cover lists, whose add and delete actions
 * are properties too, and the registry check, run over a correct and a faulty set of classes.
 */
#include "config/configurableobject.h"
#include "config/settingsclassregistry.h"
#include "config/settingslist.h"
#include "tests/support/capturelog.h"
#include "tests/support/settingsclasscheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalin::test
{

namespace
{

// The metadata test expects the visible values "Off" and "On", so the lower-case prefix of the
// identifiers is not part of them.
CORVALIN_ENUM(TDeclMode, dmOff, dmOn);

// Declares on its table lines what most settings classes do; "Level" gets
// its metadata from each object instead, "Scratch" is hidden.
class TDeclSettings : public TConfigurableObject
{
public:
  // The table is built on the first call and then shared, so nothing that depends on a single
  // object may go into it; such properties get their metadata in the constructor, as "Level" does.
  static const TPropertyTable& ClassProperties()
  {
    using C = TDeclSettings;
    // The bounds of "Port" stand here twice: InRange makes the setter refuse a value, Limits only
    // describes the range in the metadata. Change both together. "Count" is given no setter, which
    // is what makes it read only.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TDeclSettings")
            .Add("Port", &C::FPort, StoredField(&C::FPort, InRange(1, 65535), "The port is out of range."),
                 Shown("Port", "UDP port.").Limits(1, 65535).Expertise(ueExpert))
            .Add("Mode", &C::FMode, StoredField(&C::FMode), Shown("Mode", "How it runs."))
            .Add("Count", &C::FCount, Shown("Count", "Read only.").NotStored())
            .Add("Level", &C::FLevel, StoredField(&C::FLevel))
            .Add("Scratch", &C::FScratch, StoredField(&C::FScratch), Hidden)
            .Build();
    return Table;
  }
  // Hands out this class's table when the object is known only by its base. A derived class that
  // leaves out its own override publishes this table under the name TDeclSettings.
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TDeclSettings(bool Expert = false)
  {
    // "Level" has accessors but no Shown line in the table, so this call is its only source of
    // metadata. Expert decides the access, which lets two objects of one class differ.
    MetaData().AddProperty("Level", "Level", "Differs per object.", true, Expert ? uaReadWrite : uaRead);
  }

  // The default lies inside the allowed range, and the first case of the store test relies on it:
  // setting 514 again must count as no change.
  int32_t FPort = 514;
  TDeclMode FMode = dmOff;
  int32_t FCount = 0;
  int32_t FLevel = 0;
  int32_t FScratch = 0;
};

// Overrides an inherited declaration, hides another, re-publishes a third
// with a setter of its own, and looks at its metadata while it is built.
class TDeclDerived : public TDeclSettings
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TDeclDerived;
    // The second template argument names the class whose table is extended. "Port" is added again
    // with accessors only, so its caption and limits have to come from the inherited line, while
    // "Extra" is new and brings its own.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TDeclSettings>("TDeclDerived")
                                            .Describe("Mode", Shown("Run mode", "Derived help."))
                                            .Hide("Count")
                                            .Add("Port", &C::FPort, &C::SetPortLoudly)
                                            .Add("Extra", &C::FExtra, Shown("Extra", "Own property."))
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // By now the base constructor has called MetaData(), at a time when a virtual call still reached
  // TDeclSettings::Properties(). The lookup here shows that the declarations are present before
  // construction ends.
  TDeclDerived() { SeenInConstructor = MetaData().FindProperty("Port") != nullptr; }
  void SetPortLoudly(int32_t Value) { StoreChanged(FPort, Value); }

  bool SeenInConstructor = false;
  int32_t FExtra = 0;
};

// Starts its list afresh in the constructor, as classes whose base
// metadata does not apply do.
class TDeclCleared : public TDeclSettings
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // Gives the class a table under its own name without adding or changing a line.
    return InheritedPropertyTable<TDeclCleared, TDeclSettings>("TDeclCleared");
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Runs after the TDeclSettings constructor, so the "Level" entry added there goes as well as the
  // declared lines.
  TDeclCleared() { MetaData().Clear(); }
};

class TDeclItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TDeclItem;
    // The help text of "Value" is empty on purpose of the case: the registry check over the
    // correct classes still expects no problem, so a caption is enough.
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableCollectionItem>("TDeclItem")
            .Add("Value", &C::FValue, StoredField(&C::FValue), Shown("Value", ""))
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  using TConfigurableCollectionItem::TConfigurableCollectionItem;

  int32_t FValue = 0;
};

class TDeclList : public TSettingsListOf<TDeclItem>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // Both actions already exist in the table of TSettingsList; Describe adds only captions,
    // limits and the not stored mark. TForgetfulList leaves this step out and is reported for it.
    static const TPropertyTable Table =
        TPropertyTableBuilder<TDeclList, TSettingsList>("TDeclList")
            .Describe("AddItem", Shown("Add entry", "Name of the entry.").NotStored().Limits(0, 64))
            .Describe("DeleteItem", Shown("Delete entry", "Entry to delete.").NotStored().Limits(0, 64))
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  // There is no default constructor, so registering this class takes a function that supplies the
  // tools.
  explicit TDeclList(TSettingsListTools Tools) : TSettingsListOf<TDeclItem>(Tools) {}
};

// A list that forgot the captions of its actions and a class that forgot
// its own table: both must fail the registry check.
class TForgetfulList : public TSettingsListOf<TDeclItem>
{
public:
  static const TPropertyTable& ClassProperties()
  {
    // Inherits the add and delete actions without describing or hiding them, which gives the check
    // one problem for each.
    return InheritedPropertyTable<TForgetfulList, TSettingsList>("TForgetfulList");
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  // Needs no argument, so the registry can make the list without a function of its own.
  TForgetfulList() : TSettingsListOf<TDeclItem>(ltNone) {}
};

// Has no Properties() of its own, so its objects hand out the table named TDeclSettings, and the
// check notices that the name differs from the registered class.
class TTablelessSettings : public TDeclSettings
{
};

} // namespace

TEST(SettingsDeclaration, TableLinesBecomeEachObjectsMetaData)
{
  TDeclSettings Plain;
  TDeclSettings Expert(true);
  // Asked for in lower case although declared as "Port": the lookup ignores letter case.
  const TPropertyMetaData* Port = Plain.MetaData().FindProperty("port");
  ASSERT_NE(Port, nullptr);
  EXPECT_EQ(Port->VisibleName, "Port");
  EXPECT_EQ(Port->Description, "UDP port.");
  EXPECT_EQ(Port->TypeName, "LongInt");
  EXPECT_EQ(Port->MinValue, 1);
  EXPECT_EQ(Port->MaxValue, 65535);
  EXPECT_EQ(Port->ExpertiseLevel, ueExpert);
  EXPECT_TRUE(Port->StoredinConfig);
  EXPECT_EQ(Port->UserAccess, uaReadWrite);
  // Access stays limited to the accessors; enumerations list their values.
  EXPECT_EQ(Plain.MetaData().FindProperty("Count")->UserAccess, uaRead);
  EXPECT_FALSE(Plain.MetaData().FindProperty("Count")->StoredinConfig);
  EXPECT_EQ(Plain.MetaData().FindProperty("Mode")->GetVisibleValues().ToVector(),
            (std::vector<std::string>{"Off", "On"}));
  // The base's declarations come too; hidden and undeclared ones do not.
  EXPECT_EQ(Plain.MetaData().FindProperty("AdminGroupsRead")->VisibleName, "Read access");
  // "Scratch" has accessors in the table but is marked Hidden, so it never reaches the metadata.
  EXPECT_EQ(Plain.MetaData().FindProperty("Scratch"), nullptr);
  EXPECT_EQ(Plain.MetaData().FindProperty("ObjectName"), nullptr);
  // Per-object metadata stays per object.
  EXPECT_EQ(Plain.MetaData().FindProperty("Level")->UserAccess, uaRead);
  EXPECT_EQ(Expert.MetaData().FindProperty("Level")->UserAccess, uaReadWrite);
  // Port, Mode, Count and Level are the four of this class, which leaves two from the base,
  // AdminGroupsRead among them. A new visible property in the base changes this number.
  EXPECT_EQ(Plain.MetaData().Count(), 6);
}

TEST(SettingsDeclaration, DerivedClassesDescribeHideAndKeepInheritedDeclarations)
{
  TDeclDerived Derived;
  EXPECT_TRUE(Derived.SeenInConstructor) << "a look from inside the constructor finds the base's lines";
  EXPECT_EQ(Derived.MetaData().FindProperty("Mode")->VisibleName, "Run mode");
  // The base still shows "Count"; hiding it takes effect for the derived class alone.
  EXPECT_EQ(Derived.MetaData().FindProperty("Count"), nullptr);
  EXPECT_EQ(Derived.MetaData().FindProperty("Extra")->Description, "Own property.");
  // New accessors keep the inherited declaration.
  EXPECT_EQ(Derived.MetaData().FindProperty("Port")->MaxValue, 65535);
  // TDeclDerived uses the base constructor's default, Expert false, so the entry made there
  // survives with read access.
  EXPECT_EQ(Derived.MetaData().FindProperty("Level")->UserAccess, uaRead);

  // A list started afresh keeps none of the declarations known then.
  TDeclCleared Cleared;
  EXPECT_EQ(Cleared.MetaData().Count(), 0);

  // An object's own registration replaces a declaration already taken,
  // without a duplicate report.
  TCaptureLog Log;
  // The entry replaced here came from the table. The next call for the same name meets one that
  // was registered by hand, and is treated differently.
  Derived.MetaData().AddProperty("Mode", "Object mode", "", false, uaRead);
  EXPECT_EQ(Derived.MetaData().FindProperty("Mode")->VisibleName, "Object mode");
  EXPECT_EQ(Derived.MetaData().FindProperty("Mode")->UserAccess, uaRead);
  EXPECT_FALSE(Log.Contains("DUPLICATE"));
  // A second registration by hand is logged with class and property name and then dropped, so the
  // caption stays "Object mode".
  Derived.MetaData().AddProperty("Mode", "Again", "", false, uaRead);
  EXPECT_TRUE(Log.Contains("DUPLICATE ENTRY!! TDeclDerived Mode"));
  EXPECT_EQ(Derived.MetaData().FindProperty("Mode")->VisibleName, "Object mode");
}

TEST(SettingsDeclaration, StoreHelpersAnnounceOnlyRealChangesAndRefuseBadValues)
{
  TDeclSettings Settings;
  TCaptureLog Log;
  const TPropertyInfo& Port = *Settings.Properties().Find("Port");
  const TPropertyInfo& Mode = *Settings.Properties().Find("Mode");
  struct TCase
  {
    const TPropertyInfo& Property;
    TPropertyValue Value;
    int32_t ExpectedPort;
    TDeclMode ExpectedMode;
    int32_t Changes;
  };
  // The cases build on each other, so their order matters. 514 is already set and counts nothing,
  // 8080 counts once, 0 and 65536 are refused and leave 8080, and 65535 is accepted because the
  // upper bound is included. Mode then changes once, and setting it again counts nothing.
  const std::vector<TCase> Cases = {
      {Port, int64_t{514}, 514, dmOff, 0},     {Port, int64_t{8080}, 8080, dmOff, 1},
      {Port, int64_t{0}, 8080, dmOff, 0},      {Port, int64_t{65536}, 8080, dmOff, 0},
      {Port, int64_t{65535}, 65535, dmOff, 1}, {Mode, int64_t{1}, 65535, dmOn, 1},
      {Mode, int64_t{1}, 65535, dmOn, 0},
  };
  for (const TCase& Case : Cases)
  {
    // The counter keeps running across the cases, so each compares only its own difference.
    int32_t Before = Settings.GetChangeCount();
    Case.Property.SetValue(Settings, Case.Value);
    EXPECT_EQ(Settings.FPort, Case.ExpectedPort);
    EXPECT_EQ(Settings.FMode, Case.ExpectedMode);
    EXPECT_EQ(Settings.GetChangeCount() - Before, Case.Changes) << PropertyValueToText(Case.Value);
  }
  // Comparing the whole log shows that 0 and 65536 gave one error each and that the accepted and
  // repeated values gave none.
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{{lsError, "The port is out of range."},
                                                               {lsError, "The port is out of range."}}));

  TDeclDerived Derived;
  int32_t Before = Derived.GetChangeCount();
  // StoreValid returns true only when the field really changes: 3 replaces 0, the second 3 is no
  // change, and 6 is outside 1 to 5. Only the first call moves the change counter.
  EXPECT_TRUE(Derived.StoreValid(Derived.FExtra, 3, InRange(1, 5)));
  EXPECT_FALSE(Derived.StoreValid(Derived.FExtra, 3, InRange(1, 5)));
  EXPECT_FALSE(Derived.StoreValid(Derived.FExtra, 6, InRange(1, 5)));
  EXPECT_EQ(Derived.FExtra, 3);
  EXPECT_EQ(Derived.GetChangeCount(), Before + 1);
}

TEST(SettingsDeclaration, SettingsListsPublishTheirActionsAndToolsWhereOffered)
{
  TDeclList WithTools(ltBackupAndSpreadsheet);
  TDeclList Without(ltNone);
  EXPECT_TRUE(WithTools.AJAXTools().HasTool("collectionexport"));
  EXPECT_TRUE(WithTools.AJAXTools().HasTool("objectrestore"));
  EXPECT_EQ(Without.AJAXTools().GetCount(), 0);
  EXPECT_EQ(WithTools.MetaData().FindProperty("AddItem")->VisibleName, "Add entry");
  // The action can be set but not read, so its access is write only.
  EXPECT_EQ(WithTools.MetaData().FindProperty("DeleteItem")->UserAccess, uaWrite);
  EXPECT_EQ(WithTools.Properties().Find("DeleteItem")->TypeName(),
            "TConfigurableCollectionEnumerationString");
  EXPECT_EQ(WithTools.Properties().Find("ClearItems"), nullptr);

  // Setting the action property performs it: the text becomes the name of a new item.
  WithTools.Properties().Find("AddItem")->SetValue(WithTools, std::string("first"));
  ASSERT_EQ(WithTools.Count(), 1);
  // The values offered for deletion are the names of the items present, so "first" appears once it
  // has been added.
  EXPECT_EQ(WithTools.MetaData().FindProperty("DeleteItem")->GetValues().ToVector(),
            std::vector<std::string>{"first"});
  WithTools.Properties().Find("DeleteItem")->SetValue(WithTools, std::string("first"));
  EXPECT_EQ(WithTools.Count(), 0);
}

TEST(SettingsDeclaration, RegistryCheckFindsForgottenMetaDataAndMisnamedClasses)
{
  TSettingsClassRegistry Good;
  Good.Add<TDeclList>([] { return MakeSettingsObject<TDeclList>(ltNone); });
  // For a class whose objects are made by another registered class, here the items of TDeclList.
  // The check verifies both directions: an item class must be registered, and a registered one
  // must be made by something.
  Good.AddOwnedClass<TDeclItem>();
  Good.Add<TDeclDerived>();
  Good.Add<TDeclSettings>();
  EXPECT_THAT(TSettingsClassCheck(Good).Problems(), ::testing::IsEmpty());

  TSettingsClassRegistry Bad;
  Bad.Add<TForgetfulList>();
  Bad.Add<TTablelessSettings>();
  // Nothing in this registry makes a TDeclDerived, which is what the last expected message
  // reports.
  Bad.AddOwnedClass<TDeclDerived>();
  // The match is exact but in any order. TForgetfulList causes three of the five messages: two for
  // its actions, and one for TDeclItem, which is reached through the list but missing from this
  // registry.
  EXPECT_THAT(
      TSettingsClassCheck(Bad).Problems(),
      ::testing::UnorderedElementsAre("TForgetfulList: AddItem has no metadata and is not declared hidden",
                                      "TForgetfulList: DeleteItem has no metadata and is not declared hidden",
                                      "TDeclItem: is reached but not registered",
                                      "TTablelessSettings: publishes the table of TDeclSettings",
                                      "TDeclDerived: is registered but no registered class makes it"));
}

} // namespace corvalin::test
