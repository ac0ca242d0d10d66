/*
 * Converts between calendar fields, fractional day values and Unix time, and reads the wall clock.
 * Encoding checks the fields and goes through DaysFromCivil; decoding goes through SplitValue,
 * which parts the day number from the milliseconds, and then CivilFromDays. UnixDateDelta links
 * the two day counts, one starting in 1899 and the other in 1970. The clock functions share one
 * atomic source pointer: null selects the system clock and the C library's zone, anything else is
 * called for a local time and its offset.
 */
#include "foundation/datetime.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvalin
{

namespace
{

constexpr int64_t MSecsPerDay = 86400000;
// Day numbers of 0001-01-01 and 9999-12-31; anything further out is garbage.
constexpr int64_t MinDayNumber = -693593;
constexpr int64_t MaxDayNumber = 2958465;

// Days from 1970-01-01 to a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t Year, int64_t Month, int64_t Day)
{
  // Years are counted from March, so that the leap day falls at the end of a year and cannot shift
  // the months after it. January and February thus belong to the year before.
  Year -= Month <= 2;
  // Division truncates towards zero, so negative years are lowered by 399 first to get the floor;
  // YearOfEra then stays within 0..399.
  const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  const int64_t YearOfEra = Year - Era * 400;
  const int64_t DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and DayOfEra 135080: 584388 + 135080 - 719468 = 0.
  return Era * 146097 + DayOfEra - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 gives era 4, YearOfEra 369,
// DayOfYear 306 and MonthIndex 10, hence January 1; the year is 1600 + 369, plus 1 because January
// belongs to the next calendar year.
void CivilFromDays(int64_t Days, TDateTimeParts& Parts)
{
  Days += 719468;
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const int64_t DayOfEra = Days - Era * 146097;
  // The corrections take out the leap days before dividing by 365; without them the last days of a
  // leap cycle would count as a further year.
  const int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
  Parts.Day = static_cast<int32_t>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  Parts.Month = static_cast<int32_t>(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
  Parts.Year = static_cast<int32_t>(YearOfEra + Era * 400 + (Parts.Month <= 2));
}

// Splits a value into its whole day number and milliseconds into that day,
// honouring the backwards-counting fraction before 1899-12-30.
void SplitValue(TDateTime Value, int64_t& DayNumber, int64_t& MillisecondOfDay)
{
  // The extra day at both ends keeps the times within the first and last calendar day. NaN,
  // infinity and huge values must go before the cast below, which is undefined for what int64_t
  // cannot hold.
  if (!std::isfinite(Value) || Value < MinDayNumber - 1 || Value > MaxDayNumber + 1)
    Value = 0;
  const double Whole = std::trunc(Value);
  DayNumber = static_cast<int64_t>(Whole);
  // The fraction counts forwards on either side of day 0, hence fabs: -1.25 gives day -1 and
  // 21600000 ms, which is 06:00.
  MillisecondOfDay = std::llround(std::fabs(Value - Whole) * MSecsPerDay);
  if (MillisecondOfDay >= MSecsPerDay)
  {
    MillisecondOfDay -= MSecsPerDay;
    DayNumber += Value < 0 ? -1 : 1;
  }
}

// Null stands for the system clock. Any thread may load it while another replaces it.
std::atomic<TWallClockSource> WallClockSource{nullptr};

} // namespace

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(int32_t Year)
{
  return (Year % 4 == 0) && (Year % 100 != 0 || Year % 400 == 0);
}

// Gives 0 for a month outside 1..12, so no day can be valid in it.
int32_t DaysInMonth(int32_t Year, int32_t Month)
{
  static constexpr int32_t Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12)
    return 0;
  return Days[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
}

// Leaves Value untouched on failure. 2024-03-05 is Unix day 19787 and becomes 45356.
bool TryEncodeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Value)
{
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
    return false;
  Value = static_cast<TDateTime>(DaysFromCivil(Year, Month, Day)) + UnixDateDelta;
  return true;
}

// The result is a fraction from 0 to below 1; 06:00 gives 21600000 / 86400000 = 0.25. Hour 24 and
// second 60 are refused, and Value is then left untouched.
bool TryEncodeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t Millisecond, TDateTime& Value)
{
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || Millisecond < 0 ||
      Millisecond > 999)
    return false;
  const int64_t Total = ((Hour * 60 + Minute) * 60 + Second) * int64_t{1000} + Millisecond;
  Value = static_cast<TDateTime>(Total) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int32_t Year, int32_t Month, int32_t Day)
{
  TDateTime Value;
  if (!TryEncodeDate(Year, Month, Day, Value))
    throw std::invalid_argument("Invalid date " + std::to_string(Year) + "-" + std::to_string(Month) + "-" +
                                std::to_string(Day));
  return Value;
}

TDateTime EncodeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t Millisecond)
{
  TDateTime Value;
  if (!TryEncodeTime(Hour, Minute, Second, Millisecond, Value))
    throw std::invalid_argument("Invalid time " + std::to_string(Hour) + ":" + std::to_string(Minute) + ":" +
                                std::to_string(Second) + "." + std::to_string(Millisecond));
  return Value;
}

TDateTime EncodeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                         int32_t Second, int32_t Millisecond)
{
  const TDateTime Date = EncodeDate(Year, Month, Day);
  const TDateTime Time = EncodeTime(Hour, Minute, Second, Millisecond);
  // Before day 0 the time has to be subtracted to fit the value format: 1899-12-29 06:00 is -1 -
  // 0.25 = -1.25.
  return Date >= 0 ? Date + Time : Date - Time;
}

TDateTimeParts DecodeDateTime(TDateTime Value)
{
  int64_t DayNumber;
  int64_t Ms;
  SplitValue(Value, DayNumber, Ms);
  TDateTimeParts Parts;
  CivilFromDays(DayNumber - static_cast<int64_t>(UnixDateDelta), Parts);
  // Each remainder peels off the smallest unit still in Ms: 25689000 leaves 0 ms, then 9 seconds,
  // 8 minutes and 7 hours.
  Parts.Millisecond = static_cast<int32_t>(Ms % 1000);
  Ms /= 1000;
  Parts.Second = static_cast<int32_t>(Ms % 60);
  Ms /= 60;
  Parts.Minute = static_cast<int32_t>(Ms % 60);
  Parts.Hour = static_cast<int32_t>(Ms / 60);
  return Parts;
}

// The remainder of a negative day number is negative in C++, so 7 is added and the remainder taken
// again. Day -6 gives -1, then 6, and so 7 for Sunday.
int32_t DayOfTheWeek(TDateTime Value)
{
  int64_t DayNumber;
  int64_t Ms;
  SplitValue(Value, DayNumber, Ms);
  // Day 0 (1899-12-30) was a Saturday, ISO day 6.
  return static_cast<int32_t>(((DayNumber + 5) % 7 + 7) % 7) + 1;
}

TDateTime UnixMillisecondsToDateTime(int64_t Milliseconds)
{
  return UnixDateDelta + static_cast<TDateTime>(Milliseconds) / MSecsPerDay;
}

int64_t DateTimeToUnixSeconds(TDateTime Value)
{
  int64_t DayNumber;
  int64_t Ms;
  SplitValue(Value, DayNumber, Ms);
  // SplitValue has already rounded to milliseconds, so the division drops whole milliseconds only.
  // 25570.5 gives 1 * 86400 + 43200 = 129600.
  return (DayNumber - static_cast<int64_t>(UnixDateDelta)) * 86400 + Ms / 1000;
}

TDateTime IncMinutes(TDateTime Value, int32_t Minutes)
{
  return Value + static_cast<TDateTime>(Minutes) / MinutesPerDay;
}

namespace
{

int64_t SystemUnixMs()
{
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

TWallClockReading SystemReadingAt(int64_t UnixMs)
{
  static std::once_flag ZoneLoaded;
  // localtime_r need not load the time zone itself, so tzset has to run once before the first
  // call.
  std::call_once(ZoneLoaded, [] { tzset(); });
  // Floor division: a moment before 1970 lies in the second that began before it.
  const time_t Seconds = static_cast<time_t>(UnixMs >= 0 ? UnixMs / 1000 : -((-UnixMs + 999) / 1000));
  tm Local{};
  localtime_r(&Seconds, &Local);
  TWallClockReading Reading;
  // tm_gmtoff is in seconds east of UTC and belongs to the moment asked for, so daylight saving
  // time follows UnixMs and not the present.
  Reading.UTCOffset = static_cast<int32_t>(Local.tm_gmtoff / 60);
  Reading.LocalTime = UnixMillisecondsToDateTime(UnixMs + static_cast<int64_t>(Local.tm_gmtoff) * 1000);
  return Reading;
}

} // namespace

TWallClockReading SystemWallClock()
{
  return SystemReadingAt(SystemUnixMs());
}

TWallClockSource SetWallClockSource(TWallClockSource Source)
{
  // The release half makes what the caller prepared for Source visible to a thread that loads the
  // pointer with acquire.
  return WallClockSource.exchange(Source, std::memory_order_acq_rel);
}

TWallClockReading ReadWallClock()
{
  // Loaded once, so that the pointer tested is the pointer called even if another thread replaces
  // it in between.
  const TWallClockSource Source = WallClockSource.load(std::memory_order_acquire);
  return Source ? Source() : SystemWallClock();
}

TDateTime NowUTC()
{
  const TWallClockReading Reading = ReadWallClock();
  return IncMinutes(Reading.LocalTime, -Reading.UTCOffset);
}

void NowWithUTCOffset(TDateTime& Value, int32_t& UTCOffset)
{
  // Time and offset come from one reading and so belong together, even around a change of daylight
  // saving time.
  const TWallClockReading Reading = ReadWallClock();
  Value = Reading.LocalTime;
  UTCOffset = Reading.UTCOffset;
}

int64_t ReadWallClockUnixMs()
{
  const TWallClockSource Source = WallClockSource.load(std::memory_order_acquire);
  if (!Source)
    return SystemUnixMs();
  const TWallClockReading Reading = Source();
  const TDateTime UTC = IncMinutes(Reading.LocalTime, -Reading.UTCOffset);
  // Day fractions are seldom exact in binary; rounding restores the millisecond where truncation
  // could lose one.
  return std::llround((UTC - UnixDateDelta) * MSecsPerDay);
}

TWallClockReading WallClockReadingAt(int64_t UnixMs)
{
  const TWallClockSource Source = WallClockSource.load(std::memory_order_acquire);
  if (!Source)
    return SystemReadingAt(UnixMs);
  TWallClockReading Reading;
  // A replaced source supplies just its current offset here; its time is ignored.
  Reading.UTCOffset = Source().UTCOffset;
  Reading.LocalTime = UnixMillisecondsToDateTime(UnixMs + int64_t(Reading.UTCOffset) * 60000);
  return Reading;
}

} // namespace corvalin
