/*
 * Checks the static tables that publish a class's properties, and the enum descriptors and sets
 * those tables rely on. A table is built once per class on top of its parent's table, and each
 * entry carries a name, a kind, a type name and optional accessors that work on an object passed
 * in. The tests read a table's order and types first, then move raw values and objects through the
 * accessors and compare with the fields of the root. A derived class defined here shows what
 * happens when an inherited name is published again.
 */
#include "config/configtypes.h"
#include "config/propertytable.h"
#include "tests/config/fixturetree.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace corvalin::test
{

enum TExistingOrder : uint8_t
{
  eoFirst,
  eoSecond,
  eoThird,
};
// Describes an enum that has already been declared. The names stand in the order of their values,
// which run from 0 without gaps, so that ordinal 2 finds eoThird.
CORVALIN_ENUM_DESCRIPTOR(TExistingOrder, eoFirst, eoSecond, eoThird);

// Re-publishes Count with other accessors and adds one property.
class TDerivedRoot : public TTestRoot
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TDerivedRoot;
    // The local static is built on the first call and keeps its address, which matters because
    // tables are identified by address. The second template argument supplies the inherited
    // entries. Count is given only a getter here, which makes it read-only in this class.
    static const TPropertyTable Table = TPropertyTableBuilder<C, TTestRoot>("TDerivedRoot")
                                            .Add("Count", [](const C& O) { return O.FCount * 2; })
                                            .Add("Extra", &C::FExtra, &C::FExtra)
                                            .Build();
    return Table;
  }
  // Without this override, an object of this class would be described by the table of TTestRoot,
  // with the plain Count and no Extra.
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  std::string FExtra;
};

namespace
{

std::vector<std::string> Names(const TPropertyTable& Table)
{
  std::vector<std::string> Out;
  for (const TPropertyInfo& Info : Table)
    Out.push_back(Info.Name());
  return Out;
}

class PropertyTable : public ::testing::Test
{
protected:
  TTreeFixture Tree;
  TTestRoot& Root = *Tree.Root;
  const TPropertyTable& Table = TTestRoot::ClassProperties();
};

} // namespace

TEST_F(PropertyTable, InheritedPropertiesComeFirstThenOwnInDeclarationOrder)
{
  // The first four names come from the base classes; the rest are the root's own. The order is
  // part of the contract, so a property added to the fixture has to be added here at the same
  // place.
  std::vector<std::string> Expected = {"ObjectName",
                                       "VisibleName",
                                       "AdminGroupsWrite",
                                       "AdminGroupsRead",
                                       "Enabled",
                                       "Count",
                                       "Size",
                                       "Big",
                                       "Small",
                                       "Ratio",
                                       "Started",
                                       "Name",
                                       "Address",
                                       "Secret",
                                       "Mode",
                                       "Days",
                                       "Level",
                                       "ReadOnlyCount",
                                       "ApplySettings",
                                       "General",
                                       "VLANs",
                                       "Tunnels",
                                       "Choice",
                                       "Groups"};
  EXPECT_EQ(Names(Table), Expected);
  EXPECT_EQ(Root.ClassName(), "TTestRoot");
  EXPECT_EQ(Table.Parent(), &TConfigurableObject::ClassProperties());
  EXPECT_TRUE(Table.InheritsFrom(TConfigurableBase::ClassProperties()));
  EXPECT_TRUE(Table.InheritsFrom(TPersistent::ClassProperties()));
  EXPECT_FALSE(Table.InheritsFrom(TConfigurableCollection::ClassProperties()));
}

TEST_F(PropertyTable, ValueTypesGiveKindAndTypeName)
{
  // The kind tells how a value is handled, the type name what was declared: Count and Size are
  // both tkInteger yet differ in name, and a TDateTime is a float kind. A set builds its name from
  // that of its element type.
  const std::vector<std::tuple<const char*, TTypeKind, const char*>> Cases = {
      {"Enabled", tkBool, "Boolean"},
      {"Count", tkInteger, "LongInt"},
      {"Size", tkInteger, "LongWord"},
      {"Big", tkInt64, "Int64"},
      {"Small", tkInteger, "SmallInt"},
      {"Ratio", tkFloat, "Double"},
      {"Started", tkFloat, "TDateTime"},
      {"Name", tkAString, "AnsiString"},
      {"Address", tkAString, "TIPv4String"},
      {"Secret", tkAString, "TPasswordString"},
      {"Mode", tkEnumeration, "TParityMode"},
      {"Days", tkSet, "set of TTestWeekDay"},
      {"General", tkClass, "TTestGeneral"},
      {"VLANs", tkClass, "TTestVLANList"},
      {"Choice", tkClass, "TVirtualStringEnumeration"},
      {"AdminGroupsRead", tkClass, "TConfigurableAdminGroupsCollectionSelection"},
  };
  for (auto& [Name, Kind, TypeName] : Cases)
  {
    const TPropertyInfo* Info = Table.Find(Name);
    ASSERT_NE(Info, nullptr) << Name;
    EXPECT_EQ(Info->Kind(), Kind) << Name;
    EXPECT_EQ(Info->TypeName(), TypeName) << Name;
  }
  // Compared by address: there is one descriptor per enum. A set property hands out the descriptor
  // of its elements, and lookup ignores letter case.
  EXPECT_EQ(Table.Find("mode")->EnumDescriptor(), &EnumDescriptorOf(pmNone));
  EXPECT_EQ(Table.Find("DAYS")->EnumDescriptor(), &EnumDescriptorOf(wdMonday));
  EXPECT_EQ(Table.Find("Nothing"), nullptr);
}

TEST_F(PropertyTable, AccessorsAndFlags)
{
  EXPECT_TRUE(Table.Find("ReadOnlyCount")->HasGetter());
  EXPECT_FALSE(Table.Find("ReadOnlyCount")->HasSetter());
  EXPECT_FALSE(Table.Find("ApplySettings")->HasGetter());
  EXPECT_TRUE(Table.Find("ApplySettings")->HasSetter());
  EXPECT_TRUE(Table.Find("General")->HoldsConfigurable());
  // Being of class kind is not enough; Choice holds an object, but not a configurable one.
  EXPECT_FALSE(Table.Find("Choice")->HoldsConfigurable());
  EXPECT_FALSE(Table.Find("Name")->HoldsConfigurable());

  const TPropertyTable& Tunnel = TTestTunnel::ClassProperties();
  EXPECT_TRUE(Tunnel.Find("Password")->IsSecret());
  EXPECT_TRUE(Tunnel.Find("Community")->IsSecret());
  EXPECT_FALSE(Tunnel.Find("Port")->IsSecret());
  EXPECT_FALSE(Tunnel.Find("Mode")->IsSecret());
}

TEST_F(PropertyTable, RawValuesAreTypedAndRangeChecked)
{
  const TPropertyInfo& Count = *Table.Find("Count");
  EXPECT_TRUE(Count.SetValue(Root, int64_t{42}));
  EXPECT_EQ(Root.FCount, 42);
  // Integers travel as int64_t whatever the width of the field behind the property.
  EXPECT_EQ(Count.GetValue(Root), TPropertyValue(int64_t{42}));

  struct TCase
  {
    const char* Name;
    TPropertyValue Value;
    bool Taken;
  };
  // The rows run on one object in this order. Small ends at 32767 and Size at 4294967295, the
  // limits of 16 signed and 32 unsigned bits. Mode has ordinals 0 to 5, and Days has seven
  // elements, so 0x7F fills the set and 0x80 is one bit too many. No text is parsed and no integer
  // taken as a boolean, but an integer does widen to a float.
  const std::vector<TCase> Cases = {
      {"Small", int64_t{32767}, true},
      {"Small", int64_t{32768}, false},
      {"Size", int64_t{-1}, false},
      {"Size", int64_t{4294967295}, true},
      {"Count", std::string("5"), false},
      {"Enabled", int64_t{1}, false},
      {"Enabled", true, true},
      {"Ratio", int64_t{3}, true},
      {"Mode", int64_t{5}, true},
      {"Mode", int64_t{6}, false},
      {"Mode", int64_t{-1}, false},
      {"Days", int64_t{0x7F}, true},
      {"Days", int64_t{0x80}, false},
      {"Name", std::string("x"), true},
      {"Name", int64_t{1}, false},
      {"ReadOnlyCount", int64_t{1}, false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Table.Find(C.Name)->SetValue(Root, C.Value), C.Taken) << C.Name;
  // For Small, Mode and Days the refused rows came after the accepted one, so these checks also
  // show that a refusal leaves the field alone.
  EXPECT_EQ(Root.FSmall, 32767);
  EXPECT_EQ(Root.FSize, 4294967295u);
  EXPECT_EQ(Root.FRatio, 3.0);
  EXPECT_EQ(Root.FMode, pmQuadruplicate);
  EXPECT_EQ(Root.FDays, TEnumSet<TTestWeekDay>::FromBits(0x7F));
  // A property without a getter reads as the empty value, not as an error.
  EXPECT_TRUE(IsEmptyValue(Table.Find("ApplySettings")->GetValue(Root)));
}

TEST_F(PropertyTable, ClassTypedPropertiesHandOutTheirObjects)
{
  EXPECT_EQ(Table.Find("General")->GetObject(Root), Root.FGeneral.get());
  EXPECT_EQ(Table.Find("Tunnels")->GetObject(Root), Root.FTunnels.get());
  // A child object is reached only through GetObject; as a plain value it is empty, and it cannot
  // be replaced, even by itself.
  EXPECT_TRUE(IsEmptyValue(Table.Find("General")->GetValue(Root)));
  EXPECT_FALSE(Table.Find("General")->SetObject(Root, *Root.FGeneral));

  TStringList Choices;
  Choices.Add("first");
  Choices.Add("second");
  TVirtualStringEnumeration Other(Choices);
  Other.SetText("second");
  EXPECT_TRUE(Table.Find("Choice")->SetObject(Root, Other));
  EXPECT_EQ(Root.FChoice->GetAsText(), "second");
  // An object of another class is refused with false.
  EXPECT_FALSE(Table.Find("Choice")->SetObject(Root, *Root.FGeneral));

  TTestGeneral& General = *Root.FGeneral;
  EXPECT_EQ(General.Properties().Find("Lines")->GetObject(General), &General.Lines());
}

TEST_F(PropertyTable, RepublishingReplacesTheEntryInPlace)
{
  const TPropertyTable& Derived = TDerivedRoot::ClassProperties();
  std::vector<std::string> Expected = Names(Table);
  Expected.push_back("Extra");
  EXPECT_EQ(Names(Derived), Expected);
  TDerivedRoot Object;
  Object.FCount = 21;
  // 21 doubled gives 42, so the getter of the derived class ran.
  EXPECT_EQ(Derived.Find("Count")->GetValue(Object), TPropertyValue(int64_t{42}));
  // The new entry replaces the old one as a whole; the setter of TTestRoot is not carried over.
  EXPECT_FALSE(Derived.Find("Count")->HasSetter());
  EXPECT_EQ(Object.ClassName(), "TDerivedRoot");
}

TEST(EnumDescriptor, NamesOrdinalsAndOfferedValues)
{
  const TEnumDescriptor& Mode = EnumDescriptorOf(pmNone);
  EXPECT_EQ(Mode.TypeName(), "TParityMode");
  EXPECT_EQ(Mode.Count(), 6);
  EXPECT_EQ(Mode.Name(1), "pmSingleParity");
  // Ordinals outside 0 to 5 give an empty name, so a caller need not check the range first.
  EXPECT_EQ(Mode.Name(6), "");
  EXPECT_EQ(Mode.Name(-1), "");
  EXPECT_EQ(Mode.FindOrdinal("PMDOUBLEPARITY"), 2);
  // The whole name has to match; a mere beginning gives -1.
  EXPECT_EQ(Mode.FindOrdinal("pmDouble"), -1);
  EXPECT_EQ(Mode.ListedNames().size(), 6u);

  std::vector<std::string> Levels = {"tlLow", "tlHigh"};
  EXPECT_EQ(EnumDescriptorOf(tlLow).ListedNames(), Levels);
  // Internal is left out of the offered names but can still be found by name, in any letter case.
  EXPECT_EQ(EnumDescriptorOf(tlLow).FindOrdinal("internal"), 2);

  const TEnumDescriptor& Existing = EnumDescriptorOf(eoFirst);
  EXPECT_EQ(Existing.TypeName(), "TExistingOrder");
  EXPECT_EQ(Existing.Name(2), "eoThird");
}

TEST(EnumSet, IncludeExcludeContains)
{
  TEnumSet<TTestWeekDay> Days{wdMonday, wdSunday};
  EXPECT_TRUE(Days.Contains(wdMonday));
  EXPECT_FALSE(Days.Contains(wdTuesday));
  Days.Include(wdTuesday);
  Days.Exclude(wdMonday);
  // Each element sits at the bit given by its ordinal. Monday was removed, which leaves Tuesday
  // and Sunday.
  EXPECT_EQ(Days.Bits(), (1u << wdTuesday) | (1u << wdSunday));
  EXPECT_EQ(Days, (TEnumSet<TTestWeekDay>{wdSunday, wdTuesday}));
}

} // namespace corvalin::test
