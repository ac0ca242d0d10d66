/*
 * Checks how property values are converted between text, typed values and the fields of an object,
 * and how dates are written as ISO 8601 text. Dates are doubles that count days since 1899-12-30,
 * with the time of day as the fraction. Setting goes by property name: the text is first read as
 * the type of the property and then stored, and false is returned with the field unchanged when
 * that fails. Reading goes the other way and can give either names and ISO text or the raw number.
 */
#include "config/isodatetime.h"
#include "config/propertyvalues.h"
#include "tests/config/fixturetree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace corvalin::test
{

namespace
{

constexpr double Feb29 = 45351; // 2024-02-29 as days since 1899-12-30

// Time of day as a fraction of the 86400000 milliseconds in a day: At(12, 0, 0) is 43200000 /
// 86400000 = 0.5.
double At(int H, int N, int S, int Ms = 0)
{
  return (((H * 60 + N) * 60 + S) * 1000 + Ms) / 86400000.0;
}

class PropertyValues : public ::testing::Test
{
protected:
  TTreeFixture Tree;
  TTestRoot& Root = *Tree.Root;
};

} // namespace

TEST(ISO8601, TextToDateTime)
{
  // Malformed text gives 0, the same value as the valid date 1899-12-30, so the result alone
  // cannot tell them apart. Both date separators have to be the same, and a bad time discards the
  // date as well.
  const std::vector<std::pair<const char*, double>> Cases = {
      {"2024-02-29", Feb29},
      {"2024/02/29", Feb29},
      {"2024-02-29T10:11:12", Feb29 + At(10, 11, 12)},
      {"2024-02-29 10:11:12", Feb29 + At(10, 11, 12)},
      {"T10:11:12", At(10, 11, 12)},
      {"2024-02-29T10:11:12.345Z", Feb29 + At(10, 11, 12, 345)},
      {"1899-12-30", 0},
      {"1970-01-01", 25569},
      {"2024-02-29 10:11", 0},
      {"2024-13-01", 0},
      {"2024-02/29", 0},
      {"2024-02-29X10:11:12", 0},
      {"T24:00:00", 0},
      {"2024-02-29T10:11:60", 0},
      {"", 0},
  };
  // The tolerance of 1e-9 days is about 0.09 milliseconds, so a lost millisecond would still be
  // noticed.
  for (auto& [Text, Expected] : Cases)
    EXPECT_NEAR(ISO8601ToDateTime(Text), Expected, 1e-9) << Text;
}

TEST(ISO8601, ImpossibleCalendarDateIsAConversionError)
{
  try
  {
    ISO8601ToDateTime("2023-02-29");
    FAIL() << "no conversion error";
  }
  catch (const std::invalid_argument& E)
  {
    // The message gives month and day as numbers, without leading zeros.
    EXPECT_STREQ(E.what(), "2023-2-29 is not a valid date specification");
  }
  // Month 0 throws, while month 13 in the table above quietly gives 0.
  EXPECT_THROW(ISO8601ToDateTime("2024-00-10"), std::invalid_argument);
  EXPECT_THROW(ISO8601ToDateTime("2024-04-31"), std::invalid_argument);
}

TEST(ISO8601, DateTimeToText)
{
  // Zero stands for "no date", so 1899-12-30 itself cannot be written as text.
  EXPECT_EQ(DateTimeToISO8601(0), "");
  EXPECT_EQ(DateTimeToISO8601(Feb29), "2024-02-29");
  // A value below one day is written as a time alone, and a whole number of days as a date alone.
  EXPECT_EQ(DateTimeToISO8601(At(12, 0, 0)), "T12:00:00");
  // The 345 milliseconds are dropped, so only whole seconds survive a round trip.
  EXPECT_EQ(DateTimeToISO8601(Feb29 + At(10, 11, 12, 345)), "2024-02-29T10:11:12");
  EXPECT_EQ(DateTimeToISO8601(1), "1899-12-31");
  EXPECT_EQ(DateTimeToISO8601(-1), "1899-12-29");
  for (const char* Text : {"2024-02-29", "T23:59:59", "2000-01-01T00:00:01", "9999-12-31T23:59:59"})
    EXPECT_EQ(DateTimeToISO8601(ISO8601ToDateTime(Text)), Text);
}

TEST_F(PropertyValues, SetFromText)
{
  struct TCase
  {
    const char* Name;
    const char* Text;
    bool Taken;
  };
  // The rows share one object, so the order matters: the last accepted text for a property is what
  // the checks after the loop see. The dollar sign marks hexadecimal, and 99999 exceeds the 32767
  // that Small can hold.
  const std::vector<TCase> Cases = {
      {"Ratio", "", true}, // empty text is 0
      {"Ratio", "1.234,5", true},
      {"Ratio", "1,5", true},
      {"Ratio", "abc", false},
      {"Mode", "PMSINGLEPARITY", true},
      {"Mode", "pmUnknown", false},
      {"Count", "12", true},
      {"Count", "$1F", true},
      {"Count", "1.5", false},
      {"Small", "99999", false},
      {"Enabled", "TRUE", true},
      {"Enabled", "yes", false},
      {"Days", "[wdMonday,wdFriday]", true},
      {"Days", "wdFoo", false},
      {"Started", "2024-02-29T10:11", true},
      {"Started", "2023-02-29", false},
      {"Name", "free text", true},
      {"ReadOnlyCount", "1", false},
      {"NoSuchProperty", "1", false},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(SetPropertyValueText(&Root, C.Name, C.Text), C.Taken) << C.Name << " " << C.Text;
  // From "1,5", which came after "1.234,5"; the refused "abc" did not disturb it. Likewise Count
  // is 31 from $1F, not 12.
  EXPECT_DOUBLE_EQ(Root.FRatio, 1.5);
  EXPECT_EQ(Root.FMode, pmSingleParity);
  EXPECT_EQ(Root.FCount, 31);
  EXPECT_TRUE(Root.FEnabled);
  EXPECT_EQ(Root.FDays, (TEnumSet<TTestWeekDay>{wdMonday, wdFriday}));
  // Missing seconds are read as 0.
  EXPECT_NEAR(Root.FStarted, Feb29 + At(10, 11, 0), 1e-9);
  EXPECT_EQ(Root.FName, "free text");
  EXPECT_EQ(Root.FSmall, 0);
}

TEST_F(PropertyValues, DecimalSeparatorTable)
{
  // Where both separators occur, the later one is the decimal mark and the other only groups
  // digits. A single one, comma or point, is the decimal mark.
  const std::vector<std::pair<const char*, double>> Cases = {
      {"1.234,5", 1234.5}, {"1,5", 1.5}, {"1.5", 1.5}, {"1,234.5", 1234.5}, {"-0,25", -0.25}, {"1e3", 1000},
  };
  for (auto& [Text, Expected] : Cases)
  {
    ASSERT_TRUE(SetPropertyValueText(&Root, "Ratio", Text)) << Text;
    EXPECT_DOUBLE_EQ(Root.FRatio, Expected) << Text;
  }
}

TEST_F(PropertyValues, BooleansFromWordsDigitsAndValues)
{
  const std::vector<std::pair<TPropertyValue, bool>> Cases = {
      {std::string("True"), true},
      {std::string("false"), false},
      {std::string("1"), true},
      {std::string("0"), false},
      {std::string("-1"), true},
      {int64_t{0}, false},
      {int64_t{7}, true},
      {true, true},
      {2.5, true},
  };
  for (auto& [Value, Expected] : Cases)
  {
    // Starts from the opposite value, so that a call that reports success without setting anything
    // is noticed.
    Root.FEnabled = !Expected;
    ASSERT_TRUE(SetPropertyValue(&Root, "Enabled", Value));
    EXPECT_EQ(Root.FEnabled, Expected);
  }
  // The empty value and a null object are both refused with false.
  EXPECT_FALSE(SetPropertyValue(&Root, "Enabled", TPropertyValue()));
  EXPECT_FALSE(SetPropertyValue(nullptr, "Enabled", true));
}

TEST_F(PropertyValues, TextIsReadAsThePropertysTypeBeforeItIsComparedWithTheHeldValue)
{
  ASSERT_TRUE(SetPropertyValueText(&Root, "Count", "514"));
  ASSERT_TRUE(SetPropertyValueText(&Root, "Enabled", "True"));
  ASSERT_TRUE(SetPropertyValueText(&Root, "Mode", "pmSingleParity"));
  ASSERT_TRUE(SetPropertyValueText(&Root, "Days", "wdMonday,wdFriday"));
  ASSERT_TRUE(SetPropertyValueText(&Root, "Ratio", "1.5"));
  ASSERT_TRUE(SetPropertyValueText(&Root, "Name", "Text"));
  struct TCase
  {
    const char* Name;
    const char* Text;
    bool Holds;
  };
  // Each text is read as the property's type first: 0514 and $202 (2 * 256 + 2) are both 514, and
  // a set may list its elements in another order. Text that cannot be read counts as not held.
  // Mode refuses "1" although that is the ordinal of the held value, and plain strings are
  // compared with regard to letter case.
  const std::vector<TCase> Cases = {
      {"Count", "514", true},
      {"Count", "0514", true},
      {"Count", "$202", true},
      {"Count", "515", false},
      {"Count", "5 14", false},
      {"Count", "", false},
      {"Enabled", "1", true},
      {"Enabled", "true", true},
      {"Enabled", "0", false},
      {"Mode", "PMSINGLEPARITY", true},
      {"Mode", "pmNone", false},
      {"Mode", "1", false},
      {"Days", "[wdFriday, wdMonday]", true},
      {"Days", "wdMonday", false},
      {"Ratio", "1,50", true},
      {"Ratio", "abc", false},
      {"Name", "Text", true},
      {"Name", "text", false},
  };
  for (const TCase& C : Cases)
  {
    const TPropertyInfo* Info = Root.Properties().Find(C.Name);
    ASSERT_NE(Info, nullptr) << C.Name;
    EXPECT_EQ(PropertyHoldsText(Root, *Info, C.Text), C.Holds) << C.Name << " " << C.Text;
  }
  EXPECT_EQ(Root.FCount, 514) << "reading a text must not set it";
}

TEST_F(PropertyValues, EnumerationsAcceptOnlyTheirNames)
{
  // TPropertyInfo::SetValue takes an ordinal in range, but this function wants the name.
  EXPECT_FALSE(SetPropertyValue(&Root, "Mode", int64_t{2}));
  EXPECT_TRUE(SetPropertyValue(&Root, "mode", std::string("pmdoubleparity")));
  EXPECT_EQ(Root.FMode, pmDoubleParity);
  EXPECT_TRUE(SetPropertyValueText(&Root, "Level", "Internal"));
  EXPECT_EQ(Root.FLevel, Internal);
  EXPECT_TRUE(IsValidPropertyValue(Root.Properties(), "Mode", "PMNONE"));
  // The prefix belongs to the name; the shortened display text has to be restored before it is
  // valid.
  EXPECT_FALSE(IsValidPropertyValue(Root.Properties(), "Mode", "None"));
  EXPECT_FALSE(IsValidPropertyValue(Root.Properties(), "Nothing", "pmNone"));
  // Name takes free text when set, yet this check is false for it because it has no enumeration to
  // compare with.
  EXPECT_FALSE(IsValidPropertyValue(Root.Properties(), "Name", "pmNone"));
}

TEST_F(PropertyValues, GetGivesNamesAndIsoText)
{
  Root.FMode = pmTriplicate;
  Root.FDays = {wdMonday, wdFriday};
  Root.FStarted = Feb29 + At(10, 11, 12);
  Root.FBig = -5000000000;
  // With true as the last argument, enumerations, sets and dates come as text; integers and
  // booleans keep their own type.
  EXPECT_EQ(GetPropertyValue(&Root, "Mode", true), TPropertyValue(std::string("pmTriplicate")));
  EXPECT_EQ(GetPropertyValue(&Root, "Days", true), TPropertyValue(std::string("wdMonday,wdFriday")));
  EXPECT_EQ(GetPropertyValue(&Root, "Started", true), TPropertyValue(std::string("2024-02-29T10:11:12")));
  EXPECT_EQ(GetPropertyValue(&Root, "Started", false), TPropertyValue(Feb29 + At(10, 11, 12)));
  // Lies outside the 32-bit range, so a narrowing step on the way would show.
  EXPECT_EQ(GetPropertyValue(&Root, "Big", true), TPropertyValue(int64_t{-5000000000}));
  EXPECT_EQ(GetPropertyValue(&Root, "Enabled", true), TPropertyValue(false));
  // Four cases end in the empty value: no getter, an unknown name, a null object and a property
  // that holds a child object.
  EXPECT_TRUE(IsEmptyValue(GetPropertyValue(&Root, "ApplySettings", true)));
  EXPECT_TRUE(IsEmptyValue(GetPropertyValue(&Root, "Nothing", true)));
  EXPECT_TRUE(IsEmptyValue(GetPropertyValue(nullptr, "Mode", true)));
  EXPECT_TRUE(IsEmptyValue(GetPropertyValue(&Root, "General", true)));
}

TEST_F(PropertyValues, TextPropertiesTakeOtherValuesAsTheirText)
{
  ASSERT_TRUE(SetPropertyValue(&Root, "Name", int64_t{5}));
  EXPECT_EQ(Root.FName, "5");
  ASSERT_TRUE(SetPropertyValue(&Root, "Name", true));
  EXPECT_EQ(Root.FName, "True");
  // Has to come out as the short decimal, not with the digits that the binary form of 0.1 adds.
  ASSERT_TRUE(SetPropertyValue(&Root, "Name", 0.1));
  EXPECT_EQ(Root.FName, "0.1");
}

TEST_F(PropertyValues, EnumValueListsAndTypeNames)
{
  auto Levels = GetEnumValueListOfClass(TTestRoot::ClassProperties(), "Level");
  ASSERT_NE(Levels, nullptr);
  EXPECT_EQ(Levels->ToVector(), (std::vector<std::string>{"tlLow", "tlHigh"}));
  // Null tells "no enumeration" or "no such property" apart from a list without entries.
  EXPECT_EQ(GetEnumValueListOfClass(TTestRoot::ClassProperties(), "Name"), nullptr);
  EXPECT_EQ(GetEnumValueListOfClass(TTestRoot::ClassProperties(), "Nothing"), nullptr);
  EXPECT_EQ(GetPropertyTypeNameOfClass(TTestRoot::ClassProperties(), "secret"), "TPasswordString");
  EXPECT_EQ(GetPropertyTypeNameOfClass(TTestRoot::ClassProperties(), "Nothing"), "");

  TStringList Readable;
  ListReadableProperties(Root, Readable);
  EXPECT_EQ(Readable.IndexOf("ApplySettings"), -1);
  EXPECT_EQ(Readable.Get(0), "ObjectName");
  // ApplySettings is the one property of the root without a getter; another write-only property in
  // the fixture would change this difference.
  EXPECT_EQ(Readable.GetCount(), Root.Properties().Count() - 1);
}

} // namespace corvalin::test
