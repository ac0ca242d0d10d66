/*
 * Turns date-time values into fixed text forms and reads two forms back. Writers decode the value
 * with DecodeDateTime and print the fields through a bounded buffer, taking month and day names
 * from the tables here, so the locale has no say. The parsers cut the text into fields, turn each
 * into a number with FieldValue and pass them to EncodeFields, which decides between no date and a
 * real one. The functions whose names begin with Now take a fresh clock reading and hand it to a
 * writer.
 */
#include "foundation/datetimetext.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvalin
{

// Thirteen entries let a decoded month of 1..12 serve as the index directly.
const char* const ShortMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const ShortDayNames[8] = {"", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

namespace
{

// The attribute makes the compiler check the arguments against Pattern. Text beyond 95 characters
// is cut off.
__attribute__((format(printf, 1, 2))) std::string Format(const char* Pattern, ...)
{
  char Buffer[96];
  va_list Args;
  va_start(Args, Pattern);
  const int Written = std::vsnprintf(Buffer, sizeof(Buffer), Pattern, Args);
  va_end(Args);
  if (Written < 0)
    return {};
  // vsnprintf returns the length the full text would have had, which may exceed the buffer, so it
  // is limited to what was really written.
  return std::string(Buffer, static_cast<size_t>(Written) < sizeof(Buffer) ? Written : sizeof(Buffer) - 1);
}

// Pattern takes year, month, day, hours, minutes and seconds, in that order.
std::string FormatNumericFields(const char* Pattern, TDateTime Value)
{
  const TDateTimeParts P = DecodeDateTime(Value);
  char Buffer[64];
  const int Written =
      std::snprintf(Buffer, sizeof(Buffer), Pattern, P.Year, P.Month, P.Day, P.Hour, P.Minute, P.Second);
  return Written < 0 ? std::string() : std::string(Buffer, std::min<size_t>(Written, sizeof(Buffer) - 1));
}

// The sign is printed apart from the hours because an offset of -30 has 0 hours and would lose it;
// this way it becomes -0030.
const char* OffsetSign(int32_t UTCOffset)
{
  return UTCOffset < 0 ? "-" : "+";
}

int32_t OffsetHours(int32_t UTCOffset)
{
  return std::abs(UTCOffset) / 60;
}

int32_t OffsetMinutes(int32_t UTCOffset)
{
  return std::abs(UTCOffset) % 60;
}

bool IsBlank(char Ch)
{
  return Ch == ' ' || Ch == '\t';
}

// A decimal number with optional leading blanks and sign; anything else,
// including an empty field or one that overflows, counts as 0.
int32_t FieldValue(std::string_view Field)
{
  size_t Start = 0;
  while (Start < Field.size() && IsBlank(Field[Start]))
    ++Start;
  // from_chars accepts a minus but no plus, so the plus is skipped by hand.
  if (Start < Field.size() && Field[Start] == '+')
    ++Start;
  const char* First = Field.data() + Start;
  const char* Last = Field.data() + Field.size();
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  // End must reach the end of the field, or digits followed by something else, such as 12a or a
  // trailing blank, would pass as a number.
  if (Error != std::errc() || End != Last)
    return 0;
  return Value;
}

// Characters From .. From+Count-1, counted from 1, as far as the text reaches.
std::string_view Columns(std::string_view Text, size_t From, size_t Count)
{
  // substr throws when it starts past the end of the text; an empty result instead lets FieldValue
  // count the missing column as 0.
  if (From - 1 >= Text.size())
    return {};
  return Text.substr(From - 1, Count);
}

std::string_view TrimControl(std::string_view Text)
{
  // The cast keeps bytes above 127 from turning negative and being trimmed as control characters.
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ')
    Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ')
    Text.remove_suffix(1);
  return Text;
}

// Cuts the text before the first Delimiter; false when there is none.
bool CutAt(std::string_view& Text, char Delimiter, std::string_view& Head)
{
  // The delimiter itself is dropped from both parts. Without one, Text and Head keep their values,
  // which ParseDateTimeLoose relies on.
  const size_t Pos = Text.find(Delimiter);
  if (Pos == std::string_view::npos)
    return false;
  Head = Text.substr(0, Pos);
  Text.remove_prefix(Pos + 1);
  return true;
}

TDateTime EncodeFields(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute, int32_t Second)
{
  // A zero or unreadable year, month or day means no date, so 0000-00-00 gives 0 whatever the time
  // says. Other fields outside the calendar, such as month 13, make EncodeDateTime throw.
  if (Year == 0 || Month == 0 || Day == 0)
    return 0;
  return EncodeDateTime(Year, Month, Day, Hour, Minute, Second, 0);
}

} // namespace

std::string DateTimeToSQLStr(TDateTime Value)
{
  return FormatNumericFields("%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", Value);
}

std::string DateTimeToISO8601Str(TDateTime Value)
{
  return FormatNumericFields("%d-%2.2d-%2.2dT%2.2d:%2.2d:%2.2d", Value);
}

std::string DateTimeToFileStampStr(TDateTime Value)
{
  return FormatNumericFields("%d-%2.2d-%2.2d_%2.2d%2.2d%2.2d", Value);
}

std::string DateTimeToCompactStr(TDateTime Value)
{
  return FormatNumericFields("%d%2.2d%2.2d%2.2d%2.2d%2.2d", Value);
}

std::string DateTimeToRFC1123Str(TDateTime UTCValue)
{
  const TDateTimeParts P = DecodeDateTime(UTCValue);
  // DayOfTheWeek and DecodeDateTime split the value alike, so the weekday matches the printed
  // date. The value is labelled GMT without being shifted.
  return Format("%s, %2.2d %s %d %2.2d:%2.2d:%2.2d GMT", ShortDayNames[DayOfTheWeek(UTCValue)], P.Day,
                ShortMonthNames[P.Month], P.Year, P.Hour, P.Minute, P.Second);
}

std::string LocalDateTimeToRFC1123Str(int32_t UTCOffset, TDateTime LocalValue)
{
  // Offsets count east of UTC, so going to UTC subtracts them: 07:08:09 at offset 60 is printed as
  // 06:08:09 GMT.
  return DateTimeToRFC1123Str(IncMinutes(LocalValue, -UTCOffset));
}

// Value is already local and is printed as it stands; UTCOffset only fills the zone field, 60
// giving +0100.
std::string DateTimeToRFC822Str(int32_t UTCOffset, TDateTime Value)
{
  const TDateTimeParts P = DecodeDateTime(Value);
  return Format("%s, %d %s %d %2.2d:%2.2d:%2.2d %s%2.2d%2.2d", ShortDayNames[DayOfTheWeek(Value)], P.Day,
                ShortMonthNames[P.Month], P.Year, P.Hour, P.Minute, P.Second, OffsetSign(UTCOffset),
                OffsetHours(UTCOffset), OffsetMinutes(UTCOffset));
}

std::string DateTimeToCommonLogStr(int32_t UTCOffset, TDateTime Value)
{
  const TDateTimeParts P = DecodeDateTime(Value);
  return Format("%2.2d/%s/%d:%2.2d:%2.2d:%2.2d %s%2.2d%2.2d", P.Day, ShortMonthNames[P.Month], P.Year, P.Hour,
                P.Minute, P.Second, OffsetSign(UTCOffset), OffsetHours(UTCOffset), OffsetMinutes(UTCOffset));
}

std::string DateTimeToSyslogStr(TDateTime Value)
{
  char Text[SyslogDateCapacity];
  // The characters come without a terminating zero, so the string is built from the returned
  // length.
  return std::string(Text, DateTimeToSyslogChars(Value, Text));
}

size_t DateTimeToSyslogChars(TDateTime Value, char* Out)
{
  const TDateTimeParts P = DecodeDateTime(Value);
  // snprintf writes a zero after the text, hence the one byte to spare.
  char Text[SyslogDateCapacity + 1];
  // The day is padded with a blank and the time fields with zeros, which keeps the width at 15 for
  // one-digit days too.
  const int Written = std::snprintf(Text, sizeof Text, "%s %2d %2.2d:%2.2d:%2.2d", ShortMonthNames[P.Month],
                                    P.Day, P.Hour, P.Minute, P.Second);
  const size_t Length = Written < 0 ? 0 : std::min(static_cast<size_t>(Written), SyslogDateCapacity);
  std::memcpy(Out, Text, Length);
  return Length;
}

std::string NowRFC1123Str()
{
  return DateTimeToRFC1123Str(NowUTC());
}

std::string NowRFC822Str()
{
  TDateTime Value;
  int32_t UTCOffset;
  NowWithUTCOffset(Value, UTCOffset);
  return DateTimeToRFC822Str(UTCOffset, Value);
}

std::string NowFileStampStr()
{
  return DateTimeToFileStampStr(ReadWallClock().LocalTime);
}

// Reads fixed columns and never looks at the separators, so both the SQL and the ISO 8601 form
// fit. A text that ends after the date gives midnight, since the missing columns count as 0.
TDateTime ParseDateTimeFixed(std::string_view Text)
{
  return EncodeFields(FieldValue(Columns(Text, 1, 4)), FieldValue(Columns(Text, 6, 2)),
                      FieldValue(Columns(Text, 9, 2)), FieldValue(Columns(Text, 12, 2)),
                      FieldValue(Columns(Text, 15, 2)), FieldValue(Columns(Text, 18, 2)));
}

// Fields may have any width: 2024-3-5 7:8:9 is cut at the dashes, the blank and the colons into
// the same value as its zero-padded form.
TDateTime ParseDateTimeLoose(std::string_view Text)
{
  std::string_view Year;
  std::string_view Month;
  std::string_view Day;
  if (!CutAt(Text, '-', Year) || !CutAt(Text, '-', Month))
    return 0;
  if (!CutAt(Text, ' ', Day))
  {
    // Without a blank the rest must be the day alone, one or two characters long; a date joined to
    // its time by a T therefore counts as no date.
    if (Text.empty() || Text.size() > 2)
      return 0;
    Day = Text;
    Text = {};
  }

  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  // FieldValue refuses trailing blanks, so a line end left on the text would turn the seconds into
  // 0.
  std::string_view Time = TrimControl(Text);
  std::string_view Field;
  if (CutAt(Time, ':', Field))
  {
    Hour = FieldValue(Field);
    if (CutAt(Time, ':', Field))
    {
      Minute = FieldValue(Field);
      std::string_view Rest = Time;
      // The seconds end at a further colon if there is one, so 7:8:9:120 still gives 9.
      Second = FieldValue(CutAt(Rest, ':', Field) ? Field : Time);
    }
  }
  return EncodeFields(FieldValue(Year), FieldValue(Month), FieldValue(Day), Hour, Minute, Second);
}

} // namespace corvalin
