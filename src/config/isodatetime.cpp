/*
 * Converts between ISO 8601 text and TDateTime, a day count with 1899-12-30 as day 0 and the time
 * of day as a fraction. Reading picks the form by length, checks the separators, cuts out the
 * numbers with Field and tests their ranges before anything is encoded. Writing decodes the value
 * once and chooses the shortest form that fits it. 0 stands for "no value" in both directions.
 */
#include "config/isodatetime.h"

#include "config/configtext.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace corvalin
{

namespace
{

TDateTime DateOf(int Year, int Month, int Day)
{
  TDateTime Date;
  if (!TryEncodeDate(Year, Month, Day, Date))
  {
    char Message[96];
    std::snprintf(Message, sizeof Message, "%d-%d-%d is not a valid date specification", Year, Month, Day);
    throw std::invalid_argument(Message);
  }
  return Date;
}

// Digits read as decimal without testing that they are digits.
int Field(std::string_view Text, size_t Position, size_t Count)
{
  // Position counts from 1: Field("2024-03-05", 6, 2) reads indices 5 and 6 and gives 3.
  int V = 0;
  for (size_t I = 0; I < Count; ++I)
    V = V * 10 + (Text[Position - 1 + I] - '0');
  return V;
}

// The lower bounds matter because Field can go negative: '-' lies three below '0', so "-5" reads
// as -3 * 10 + 5 = -25.
bool TimeFits(int Hour, int Minute, int Second, int Millisecond)
{
  return Hour >= 0 && Hour < 24 && Minute >= 0 && Minute < 60 && Second >= 0 && Second < 60 &&
         Millisecond >= 0 && Millisecond < 1000;
}

} // namespace

TDateTime ISO8601ToDateTime(std::string_view Text)
{
  size_t Length = Text.size();
  if (Length == 9)
  {
    if (Text[0] != 'T' || Text[3] != ':' || Text[6] != ':')
      return 0;
    int H = Field(Text, 2, 2), N = Field(Text, 5, 2), S = Field(Text, 8, 2);
    return TimeFits(H, N, S, 0) ? EncodeTime(H, N, S, 0) : 0;
  }
  if (Length != 10 && Length != 19 && Length != 24)
    return 0;
  // Each length let through above is at least 10, so indices 4 and 7 exist.
  char Separator = Text[4];
  if ((Separator != '-' && Separator != '/') || Text[7] != Separator)
    return 0;
  int Year = Field(Text, 1, 4), Month = Field(Text, 6, 2), Day = Field(Text, 9, 2);
  int H = 0, N = 0, S = 0, Ms = 0;
  if (Length >= 19)
  {
    if ((Text[10] != ' ' && Text[10] != 'T') || Text[13] != ':' || Text[16] != ':')
      return 0;
    H = Field(Text, 12, 2);
    N = Field(Text, 15, 2);
    S = Field(Text, 18, 2);
    if (Length == 24)
    {
      if (Text[19] != '.' || Text[23] != 'Z')
        return 0;
      Ms = Field(Text, 21, 3);
    }
  }
  if (Year > 9999 || Month > 12 || Day > 31 || !TimeFits(H, N, S, Ms))
    return 0;
  // Day 30 of month 2 passes the coarse test above and throws here.
  TDateTime Date = DateOf(Year, Month, Day);
  TDateTime Time = EncodeTime(H, N, S, Ms);
  // Before day 0 the time fraction points away from zero: 1899-12-29 06:00 is -1 - 0.25 = -1.25,
  // not -0.75.
  return Date < 0 ? Date - Time : Date + Time;
}

std::string DateTimeToISO8601(TDateTime Value)
{
  if (Value == 0 || !std::isfinite(Value))
    return {};
  TDateTimeParts P = DecodeDateTime(Value);
  char Time[16];
  std::snprintf(Time, sizeof Time, "%02d:%02d:%02d", P.Hour, P.Minute, P.Second);
  if (P.Year == 1899 && P.Month == 12 && P.Day == 30)
    return std::string("T") + Time;
  char Date[32];
  std::snprintf(Date, sizeof Date, "%04d-%02d-%02d", P.Year, P.Month, P.Day);
  // Milliseconds count here although they are not written, so half a second past midnight still
  // gets the form with "T00:00:00".
  if (P.Hour == 0 && P.Minute == 0 && P.Second == 0 && P.Millisecond == 0)
    return Date;
  return std::string(Date) + "T" + Time;
}

bool IsDateTimeTypeName(std::string_view TypeName)
{
  std::string Lower = configtext::Lower(TypeName);
  return Lower.find("tdate") != std::string::npos || Lower.find("ttime") != std::string::npos;
}

} // namespace corvalin
