// Calendar arithmetic on the date-time value shared by logs, HTTP headers,
// file names and reports, and the one place where the process reads the wall
// clock (replaceable, so tests run at a fixed instant).
#pragma once

#include <cstdint>

namespace corvalin
{

// Days since 1899-12-30 00:00, the time of day as the fraction. Before that
// day the fraction counts forwards from the whole day towards zero
// (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

inline constexpr TDateTime UnixDateDelta = 25569.0; // 1970-01-01 as a TDateTime
inline constexpr int32_t MinutesPerDay = 1440;

struct TDateTimeParts
{
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t Millisecond = 0;
};

bool IsLeapYear(int32_t Year);
int32_t DaysInMonth(int32_t Year, int32_t Month);

// Encoding rejects fields outside the calendar (years 1..9999) with
// std::invalid_argument, the conversion error of this code base.
bool TryEncodeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Value);
bool TryEncodeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t Millisecond, TDateTime& Value);
TDateTime EncodeDate(int32_t Year, int32_t Month, int32_t Day);
TDateTime EncodeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t Millisecond);
TDateTime EncodeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                         int32_t Second, int32_t Millisecond);

// Rounds to the nearest millisecond. Values that are not finite or lie far
// outside the calendar decode as day 0 rather than overflow.
TDateTimeParts DecodeDateTime(TDateTime Value);

// ISO day of the week: 1 Monday .. 7 Sunday.
int32_t DayOfTheWeek(TDateTime Value);

TDateTime UnixMillisecondsToDateTime(int64_t Milliseconds);
// The whole seconds since 1970-01-01 00:00 of a value taken as UTC (its
// milliseconds dropped).
int64_t DateTimeToUnixSeconds(TDateTime Value);

// Offsets are whole minutes east of UTC (local time minus UTC).
TDateTime IncMinutes(TDateTime Value, int32_t Minutes);

struct TWallClockReading
{
  TDateTime LocalTime = 0;
  int32_t UTCOffset = 0;
};

using TWallClockSource = TWallClockReading (*)();

// The system's source: CLOCK_REALTIME and the C library's local time zone.
TWallClockReading SystemWallClock();
// Replaces the process-wide source (nullptr restores the system's) and returns
// the previous one. Meant for start-up and tests.
TWallClockSource SetWallClockSource(TWallClockSource Source);
TWallClockReading ReadWallClock();

TDateTime NowUTC();
void NowWithUTCOffset(TDateTime& Value, int32_t& UTCOffset);

// The wall clock as milliseconds since 1970-01-01 00:00 UTC, without the
// time zone: one clock read and no lock, to stamp an event where it happens
// (any thread, the routing core's included).
int64_t ReadWallClockUnixMs();
// The local reading of such a moment, in the zone of the current source.
TWallClockReading WallClockReadingAt(int64_t UnixMs);

} // namespace corvalin
