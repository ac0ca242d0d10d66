#include "config/isodatetime.h"

#include "config/configtext.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace corvalin
{

namespace
{

constexpr int64_t MsPerDay = 86400000;
constexpr int64_t DaysFrom1970To1899 = -25569; // 1899-12-30 relative to 1970-01-01

bool IsLeap(int64_t Y)
{
  return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
}

int DaysIn(int64_t Y, int M)
{
  static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : Days[M - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t Y, int M, int D)
{
  Y -= M <= 2;
  int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  int64_t YearOfEra = Y - Era * 400;
  int64_t DayOfYear = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

void CivilFromDays(int64_t Z, int64_t& Y, int& M, int& D)
{
  Z += 719468;
  int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  int64_t DayOfEra = Z - Era * 146097;
  int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  int64_t MP = (5 * DayOfYear + 2) / 153;
  D = static_cast<int>(DayOfYear - (153 * MP + 2) / 5 + 1);
  M = static_cast<int>(MP < 10 ? MP + 3 : MP - 9);
  Y = YearOfEra + Era * 400 + (M <= 2);
}

double EncodeDate(int Year, int Month, int Day)
{
  if (Year < 1 || Month < 1 || Month > 12 || Day < 1 || Day > DaysIn(Year, Month))
  {
    char Message[96];
    std::snprintf(Message, sizeof Message, "%d-%d-%d is not a valid date specification", Year, Month, Day);
    throw std::invalid_argument(Message);
  }
  return static_cast<double>(DaysFromCivil(Year, Month, Day) - DaysFrom1970To1899);
}

// Digits read as decimal without testing that they are digits.
int Field(std::string_view Text, size_t Position, size_t Count)
{
  int V = 0;
  for (size_t I = 0; I < Count; ++I)
    V = V * 10 + (Text[Position - 1 + I] - '0');
  return V;
}

bool TimeFits(int Hour, int Minute, int Second, int Millisecond)
{
  return Hour >= 0 && Hour < 24 && Minute >= 0 && Minute < 60 && Second >= 0 && Second < 60 &&
         Millisecond >= 0 && Millisecond < 1000;
}

double TimeFraction(int Hour, int Minute, int Second, int Millisecond)
{
  return static_cast<double>(((Hour * 60 + Minute) * 60 + Second) * 1000 + Millisecond) / MsPerDay;
}

} // namespace

double ISO8601ToDateTime(std::string_view Text)
{
  size_t Length = Text.size();
  if (Length == 9)
  {
    if (Text[0] != 'T' || Text[3] != ':' || Text[6] != ':')
      return 0;
    int H = Field(Text, 2, 2), N = Field(Text, 5, 2), S = Field(Text, 8, 2);
    return TimeFits(H, N, S, 0) ? TimeFraction(H, N, S, 0) : 0;
  }
  if (Length != 10 && Length != 19 && Length != 24)
    return 0;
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
  double Date = EncodeDate(Year, Month, Day);
  double Time = TimeFraction(H, N, S, Ms);
  return Date < 0 ? Date - Time : Date + Time;
}

std::string DateTimeToISO8601(double Value)
{
  if (Value == 0 || !std::isfinite(Value))
    return {};
  double WholeDays = std::trunc(Value);
  int64_t Days = static_cast<int64_t>(WholeDays);
  int64_t MsOfDay = std::llround(std::fabs(Value - WholeDays) * MsPerDay);
  if (MsOfDay >= MsPerDay)
  {
    MsOfDay = 0;
    Days += Value < 0 ? -1 : 1;
  }
  char Time[16];
  std::snprintf(Time, sizeof Time, "%02d:%02d:%02d", static_cast<int>(MsOfDay / 3600000),
                static_cast<int>(MsOfDay / 60000 % 60), static_cast<int>(MsOfDay / 1000 % 60));
  if (Days == 0)
    return std::string("T") + Time;
  int64_t Y;
  int M, D;
  CivilFromDays(Days + DaysFrom1970To1899, Y, M, D);
  char Date[32];
  std::snprintf(Date, sizeof Date, "%04lld-%02d-%02d", static_cast<long long>(Y), M, D);
  if (MsOfDay == 0)
    return Date;
  return std::string(Date) + "T" + Time;
}

bool IsDateTimeTypeName(std::string_view TypeName)
{
  std::string Lower = configtext::Lower(TypeName);
  return Lower.find("tdate") != std::string::npos || Lower.find("ttime") != std::string::npos;
}

} // namespace corvalin
