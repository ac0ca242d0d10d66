/*
 * Compares the date formatters with exact texts and the two parsers with exact values.
 * ParseDateTimeFixed takes its fields from set columns, while ParseDateTimeLoose looks for
 * separators. Both return 0 for text they cannot read as a date but throw when the numbers are
 * readable and fall outside the calendar. The forms that print the current time read the wall
 * clock, which one test replaces and then restores.
 */
#include "foundation/datetimetext.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace corvalin
{
namespace
{

using TFormatter = std::string (*)(TDateTime);

TEST(DateTimeText, FormatsEveryFixedForm)
{
  // The 999 ms must be dropped and not rounded, so the texts below end in 09 and not 10.
  const TDateTime March5 = EncodeDateTime(2024, 3, 5, 7, 8, 9, 999);
  const TDateTime Dec15 = EncodeDateTime(2024, 12, 15, 23, 59, 59, 0);
  // A year below 1000 is written without padding, as 987 and not 0987.
  const TDateTime Year987 = EncodeDateTime(987, 1, 2, 3, 4, 5, 0);
  const struct
  {
    const char* Name;
    TFormatter Format;
    TDateTime Value;
    const char* Expected;
  } Cases[] = {
      {"SQL", DateTimeToSQLStr, March5, "2024-03-05 07:08:09"},
      {"SQL", DateTimeToSQLStr, Year987, "987-01-02 03:04:05"},
      {"ISO8601", DateTimeToISO8601Str, March5, "2024-03-05T07:08:09"},
      {"ISO8601", DateTimeToISO8601Str, Dec15, "2024-12-15T23:59:59"},
      {"FileStamp", DateTimeToFileStampStr, March5, "2024-03-05_070809"},
      {"FileStamp", DateTimeToFileStampStr, Year987, "987-01-02_030405"},
      {"Compact", DateTimeToCompactStr, March5, "20240305070809"},
      {"Compact", DateTimeToCompactStr, Dec15, "20241215235959"},
      {"RFC1123", DateTimeToRFC1123Str, March5, "Tue, 05 Mar 2024 07:08:09 GMT"},
      {"RFC1123", DateTimeToRFC1123Str, Dec15, "Sun, 15 Dec 2024 23:59:59 GMT"},
      {"Syslog", DateTimeToSyslogStr, March5, "Mar  5 07:08:09"},
      {"Syslog", DateTimeToSyslogStr, EncodeDateTime(2024, 3, 15, 7, 8, 9, 0), "Mar 15 07:08:09"},
      {"Syslog", DateTimeToSyslogStr, Dec15, "Dec 15 23:59:59"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Format(C.Value), C.Expected) << C.Name;
}

TEST(DateTimeText, OffsetFormsWriteSignHoursAndMinutes)
{
  const TDateTime March5 = EncodeDateTime(2024, 3, 5, 7, 8, 9, 0);
  const struct
  {
    // Minutes east of UTC. The sign has to be taken before dividing into hours: -30 / 60 is 0,
    // which would lose the minus of -0030. For -90 the parts are 1 hour and 30 minutes, giving
    // -0130.
    int32_t Offset;
    const char* RFC822;
    const char* CommonLog;
  } Cases[] = {
      {60, "Tue, 5 Mar 2024 07:08:09 +0100", "05/Mar/2024:07:08:09 +0100"},
      {0, "Tue, 5 Mar 2024 07:08:09 +0000", "05/Mar/2024:07:08:09 +0000"},
      {-90, "Tue, 5 Mar 2024 07:08:09 -0130", "05/Mar/2024:07:08:09 -0130"},
      {330, "Tue, 5 Mar 2024 07:08:09 +0530", "05/Mar/2024:07:08:09 +0530"},
      {-600, "Tue, 5 Mar 2024 07:08:09 -1000", "05/Mar/2024:07:08:09 -1000"},
      {-30, "Tue, 5 Mar 2024 07:08:09 -0030", "05/Mar/2024:07:08:09 -0030"},
  };
  for (const auto& C : Cases)
  {
    // The offset is only printed here: the time stays 07:08:09 in every row. This form leaves the
    // day unpadded, while the common log form writes 05.
    EXPECT_EQ(DateTimeToRFC822Str(C.Offset, March5), C.RFC822) << C.Offset;
    EXPECT_EQ(DateTimeToCommonLogStr(C.Offset, March5), C.CommonLog) << C.Offset;
  }
  const TDateTime Nov23 = EncodeDateTime(2024, 11, 23, 0, 0, 0, 0);
  EXPECT_EQ(DateTimeToRFC822Str(0, Nov23), "Sat, 23 Nov 2024 00:00:00 +0000");
  EXPECT_EQ(DateTimeToCommonLogStr(0, Nov23), "23/Nov/2024:00:00:00 +0000");
}

TEST(DateTimeText, LocalRFC1123ConvertsToUTC)
{
  const TDateTime Local = EncodeDateTime(2024, 3, 5, 0, 30, 0, 0);
  // Unlike the forms above, this one subtracts the offset before printing. 00:30 at +60 becomes
  // 23:30 of the day before, so the weekday and date must come from the shifted value; at -90 it
  // becomes 02:00 of the same day.
  EXPECT_EQ(LocalDateTimeToRFC1123Str(60, Local), "Mon, 04 Mar 2024 23:30:00 GMT");
  EXPECT_EQ(LocalDateTimeToRFC1123Str(-90, Local), "Tue, 05 Mar 2024 02:00:00 GMT");
  EXPECT_EQ(LocalDateTimeToRFC1123Str(0, Local), "Tue, 05 Mar 2024 00:30:00 GMT");
}

TEST(DateTimeText, MonthAndDayNamesAreFixedEnglish)
{
  const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int32_t Month = 1; Month <= 12; ++Month)
    EXPECT_EQ(DateTimeToSyslogStr(EncodeDate(2023, Month, 1)),
              std::string(Months[Month - 1]) + "  1 00:00:00");
  // 2024-03-04 is a Monday.
  const char* Days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // Covers 4 to 10 March 2024, one full week from Monday to Sunday.
  for (int32_t Day = 0; Day < 7; ++Day)
    EXPECT_EQ(DateTimeToRFC1123Str(EncodeDate(2024, 3, 4 + Day)).substr(0, 3), Days[Day]);
}

TWallClockReading ClockAtMarch5()
{
  // Half past midnight at +60 puts UTC on the previous day, so a form that mixes up local time and
  // UTC shows the wrong date as well as the wrong hour.
  return {EncodeDateTime(2024, 3, 5, 0, 30, 0, 0), 60};
}

TEST(DateTimeText, NowFormsUseTheWallClock)
{
  const TWallClockSource Previous = SetWallClockSource(ClockAtMarch5);
  // This form converts to UTC and gives 4 March; the two below keep local time and give 5 March.
  EXPECT_EQ(NowRFC1123Str(), "Mon, 04 Mar 2024 23:30:00 GMT");
  EXPECT_EQ(NowRFC822Str(), "Tue, 5 Mar 2024 00:30:00 +0100");
  EXPECT_EQ(NowFileStampStr(), "2024-03-05_003000");
  SetWallClockSource(Previous);
}

// Shared by both parser tests. An Expected of 0 marks text that is not accepted as a date; it is
// also the value of 1899-12-30, so the result alone cannot tell the two apart.
struct TParseCase
{
  const char* Text;
  TDateTime Expected;
};

TEST(DateTimeText, ParseFixedReadsColumns)
{
  const TDateTime March5 = EncodeDateTime(2024, 3, 5, 7, 8, 9, 0);
  // Separators are not compared, so a slash, a T or a dash may stand in their columns. Time fields
  // that are missing or unreadable count as 0, as in ab:08:09, which gives 00:08:09. A date field
  // that is zero or unreadable makes the whole result 0: in 2024-3-5 the month columns hold "3-",
  // which is no number.
  const TParseCase Cases[] = {
      {"2024-03-05 07:08:09", March5},
      {"2024/03/05T07-08-09", March5},
      {"2024-03-05 07:08:09.123 trailing", March5},
      {"2024-03-05", EncodeDate(2024, 3, 5)},
      {"2024-03-05 07", EncodeDateTime(2024, 3, 5, 7, 0, 0, 0)},
      {"2024-03-05 ab:08:09", EncodeDateTime(2024, 3, 5, 0, 8, 9, 0)},
      {"0000-03-05 07:08:09", 0},
      {"2024-00-05 07:08:09", 0},
      {"2024-03-00 07:08:09", 0},
      {"abcd-03-05 07:08:09", 0},
      {"2024-3-5 7:8:9", 0},
      {"2024-03-0", 0},
      {"", 0},
  };
  for (const TParseCase& C : Cases)
    EXPECT_NEAR(ParseDateTimeFixed(C.Text), C.Expected, 1e-9) << C.Text;
}

TEST(DateTimeText, ParseLooseReadsFieldsOfAnyWidth)
{
  // An unfinished time loses its last field: 10:30 gives 10:00 and a lone 10 gives midnight. A
  // fourth time field is ignored, so 1:2:3:4 reads as 01:02:03. The date needs all three parts,
  // none of them zero, and a day of three digits gives 0.
  const TParseCase Cases[] = {
      {"2024-3-5", EncodeDate(2024, 3, 5)},
      {"2024-03-05", EncodeDate(2024, 3, 5)},
      {"2024-03-05 7:8:9", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05 07:08:09", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05   07:08:09  ", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05 10:30", EncodeDateTime(2024, 3, 5, 10, 0, 0, 0)},
      {"2024-03-05 10", EncodeDate(2024, 3, 5)},
      {"2024-03-05 ", EncodeDate(2024, 3, 5)},
      {"2024-03-05 x:y:z", EncodeDate(2024, 3, 5)},
      {"2024-03-05 1:2:3:4", EncodeDateTime(2024, 3, 5, 1, 2, 3, 0)},
      {"2024-03", 0},
      {"2024", 0},
      {"", 0},
      {"2024-03-005", 0},
      {"2024-03-", 0},
      {"0-03-05", 0},
      {"2024-0-05", 0},
      {"2024-03-x", 0},
      {"--", 0},
      {"2024--3-5", 0},
  };
  for (const TParseCase& C : Cases)
    EXPECT_NEAR(ParseDateTimeLoose(C.Text), C.Expected, 1e-9) << C.Text;
}

TEST(DateTimeText, ParsersRaiseForFieldsOutsideTheCalendar)
{
  // In the last text the month columns hold "-3", which reads as a negative month and throws
  // instead of giving 0.
  for (const char* Text :
       {"2024-13-05 00:00:00", "2024-03-32 00:00:00", "2023-02-29 00:00:00", "2024-03-05 24:00:00",
        "2024-03-05 07:60:00", "2024-03-05 07:08:60", "2024--3-05 00:00:00"})
    EXPECT_THROW(ParseDateTimeFixed(Text), std::invalid_argument) << Text;
  // A second dash before the day makes it -5, a number outside the calendar, so this throws.
  // Before the month, as in 2024--3-5, it leaves an empty field, and the test above expects 0.
  for (const char* Text : {"2024-13-05", "2024-02-30", "2024-03-05 24:00:00", "2024-03-05 7:61:0",
                           "12345-01-01", "2024-03--5", "2024-03-05 -1:00:00"})
    EXPECT_THROW(ParseDateTimeLoose(Text), std::invalid_argument) << Text;
}

} // namespace
} // namespace corvalin
