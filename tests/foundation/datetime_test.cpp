/*
 * Checks the TDateTime value, a count of days from 1899-12-30 with the time of day as its
 * fraction, and the wall clock that supplies it. The first tests encode, decode, reject and
 * convert values without touching shared state. The clock tests swap the source behind the wall
 * clock through SetWallClockSource or change the time zone with TScopedZone, and both have to be
 * put back before the next test runs.
 */
#include "foundation/datetime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvalin
{
namespace
{

struct TCalendarCase
{
  int32_t Year, Month, Day, Hour, Minute, Second, Millisecond;
  TDateTime Expected;
};

TEST(DateTime, EncodesAndDecodesCalendarValues)
{
  // Before day 0 the whole part counts days backwards while the fraction still counts forward from
  // midnight: 1899-12-29 06:00 is day -1 with a quarter day, written -1.25 and not -0.75. The last
  // two rows are the first and last years accepted.
  const TCalendarCase Cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},    {1900, 1, 1, 0, 0, 0, 0, 2.0},
      {1970, 1, 1, 0, 0, 0, 0, 25569.0},  {1899, 12, 29, 6, 0, 0, 0, -1.25},
      {2024, 3, 5, 12, 0, 0, 0, 45356.5}, {2000, 2, 29, 23, 59, 59, 999, 36585.0 + 86399999.0 / 86400000.0},
      {1, 1, 1, 0, 0, 0, 0, -693593.0},   {9999, 12, 31, 0, 0, 0, 0, 2958465.0},
  };
  for (const TCalendarCase& C : Cases)
  {
    SCOPED_TRACE(std::to_string(C.Year) + "-" + std::to_string(C.Month) + "-" + std::to_string(C.Day));
    const TDateTime Value = EncodeDateTime(C.Year, C.Month, C.Day, C.Hour, C.Minute, C.Second, C.Millisecond);
    // 1e-9 days is about 0.09 ms, finer than the millisecond that decoding returns.
    EXPECT_NEAR(Value, C.Expected, 1e-9);
    const TDateTimeParts P = DecodeDateTime(Value);
    EXPECT_EQ(P.Year, C.Year);
    EXPECT_EQ(P.Month, C.Month);
    EXPECT_EQ(P.Day, C.Day);
    EXPECT_EQ(P.Hour, C.Hour);
    EXPECT_EQ(P.Minute, C.Minute);
    EXPECT_EQ(P.Second, C.Second);
    EXPECT_EQ(P.Millisecond, C.Millisecond);
  }
}

TEST(DateTime, RejectsFieldsOutsideTheCalendar)
{
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one. Years 0
  // and 10000 lie just outside the range 1 to 9999.
  const int32_t BadDates[][3] = {{2023, 2, 29}, {2024, 13, 1}, {2024, 0, 1},  {2024, 1, 0},
                                 {2024, 4, 31}, {0, 1, 1},     {10000, 1, 1}, {1900, 2, 29}};
  for (const auto& D : BadDates)
    EXPECT_THROW(EncodeDate(D[0], D[1], D[2]), std::invalid_argument) << D[0] << "-" << D[1] << "-" << D[2];
  EXPECT_NO_THROW(EncodeDate(2000, 2, 29));

  // Four rows put one field one past its maximum; the last has a negative hour.
  const int32_t BadTimes[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& T : BadTimes)
    EXPECT_THROW(EncodeTime(T[0], T[1], T[2], T[3]), std::invalid_argument)
        << T[0] << ":" << T[1] << ":" << T[2];
}

TEST(DateTime, DecodingRoundsToTheMillisecondAcrossMidnight)
{
  // Half a millisecond before midnight belongs to the next day, never to 24:00.
  const TDateTime AlmostMidnight = EncodeDate(2024, 12, 31) + (86400000.0 - 0.4) / 86400000.0;
  // 0.4 ms short of midnight rounds up to 86400000 ms, a full day, so the carry must reach the
  // date. Here it runs through day, month and year, from 2024-12-31 to 2025-01-01.
  const TDateTimeParts P = DecodeDateTime(AlmostMidnight);
  EXPECT_EQ(P.Year, 2025);
  EXPECT_EQ(P.Month, 1);
  EXPECT_EQ(P.Day, 1);
  EXPECT_EQ(P.Hour, 0);
  EXPECT_EQ(P.Millisecond, 0);
}

TEST(DateTime, GarbageValuesDecodeAsDayZero)
{
  // None of these fits an integer day count, and C++ leaves such a conversion undefined, so
  // decoding has to catch them first and fall back to 1899-12-30.
  for (const TDateTime Value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, -1e300})
  {
    const TDateTimeParts P = DecodeDateTime(Value);
    EXPECT_EQ(P.Year, 1899);
    EXPECT_EQ(P.Month, 12);
    EXPECT_EQ(P.Day, 30);
  }
}

TEST(DateTime, DayOfTheWeekIsISO)
{
  // Monday is 1 and Sunday 7. Day 0 is a Saturday, so day -1 must give 5, although the C++
  // remainder of a negative number is negative. The row at 23:59:59 shows that the time of day
  // does not push the result into Sunday.
  const struct
  {
    TDateTime Value;
    int32_t Expected;
  } Cases[] = {
      {EncodeDate(1899, 12, 30), 6}, {EncodeDate(1899, 12, 29), 5},
      {EncodeDate(1900, 1, 1), 1},   {EncodeDate(2024, 3, 5), 2},
      {EncodeDate(2024, 3, 10), 7},  {EncodeDateTime(2024, 3, 9, 23, 59, 59, 0), 6},
      {EncodeDate(1, 1, 1), 1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(DayOfTheWeek(C.Value), C.Expected) << C.Value;
}

TEST(DateTime, UnixMillisecondsAndMinuteArithmetic)
{
  EXPECT_DOUBLE_EQ(UnixMillisecondsToDateTime(0), EncodeDate(1970, 1, 1));
  EXPECT_NEAR(UnixMillisecondsToDateTime(1709622489000), EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), 1e-9);
  EXPECT_NEAR(IncMinutes(EncodeDate(2024, 3, 5), -90), EncodeDateTime(2024, 3, 4, 22, 30, 0, 0), 1e-9);
  // Back to seconds: the milliseconds are dropped, whole seconds come back exact.
  EXPECT_EQ(DateTimeToUnixSeconds(EncodeDate(1970, 1, 1)), 0);
  EXPECT_EQ(DateTimeToUnixSeconds(UnixMillisecondsToDateTime(1709622489999)), 1709622489);
  EXPECT_EQ(DateTimeToUnixSeconds(UnixMillisecondsToDateTime(int64_t{1800000000} * 1000)), 1800000000);
}

// The process's time zone for one scope. A fixed POSIX zone needs no zone
// database.
class TScopedZone
{
public:
  explicit TScopedZone(const char* Zone)
  {
    const char* Old = std::getenv("TZ");
    FHad = Old != nullptr;
    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned.
    FSaved = FHad ? Old : "";
    setenv("TZ", Zone, 1);
    // Makes the C library read TZ again; without it, conversions to local time could keep using
    // the former zone.
    tzset();
  }
  ~TScopedZone()
  {
    if (FHad)
      setenv("TZ", FSaved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // A copy would restore TZ a second time, possibly in the middle of another scope.
  TScopedZone(const TScopedZone&) = delete;
  TScopedZone& operator=(const TScopedZone&) = delete;

private:
  // Tells an unset TZ from an empty one, so that the destructor removes the variable instead of
  // leaving it set.
  bool FHad = false;
  std::string FSaved;
};

TWallClockReading FixedClock()
{
  // The reading holds local time and its offset in minutes east of UTC, so 07:08:09 with 60 means
  // 06:08:09 UTC.
  return {EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), 60};
}

TEST(DateTime, NowFollowsTheInjectedClock)
{
  // The call returns the source it replaces, which is kept for the end of the test. The checks in
  // between are EXPECT and not ASSERT, since an ASSERT would leave the test early and the fixed
  // clock in place.
  const TWallClockSource Previous = SetWallClockSource(FixedClock);
  TDateTime Value = 0;
  int32_t Offset = 0;
  NowWithUTCOffset(Value, Offset);
  EXPECT_DOUBLE_EQ(Value, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
  EXPECT_EQ(Offset, 60);
  EXPECT_NEAR(NowUTC(), EncodeDateTime(2024, 3, 5, 6, 8, 9, 0), 1e-9);
  EXPECT_EQ(SetWallClockSource(Previous), &FixedClock);
}

// A moment taken as UTC milliseconds reads back as the same local time and
// offset; the system's road gives the zone's offset for that moment.
TEST(DateTime, AMomentTakenAsUnixMillisecondsReadsBackInLocalTime)
{
  const TWallClockSource Previous = SetWallClockSource(FixedClock);
  const int64_t Moment = ReadWallClockUnixMs();
  EXPECT_EQ(Moment, 1709618889000); // 2024-03-05 06:08:09 UTC
  // The offset of 60 comes from the fixed clock, and the 250 ms must survive the conversion.
  const TWallClockReading Reading = WallClockReadingAt(Moment + 250);
  EXPECT_EQ(Reading.UTCOffset, 60);
  EXPECT_NEAR(Reading.LocalTime, EncodeDateTime(2024, 3, 5, 7, 8, 9, 250), 1e-9);
  SetWallClockSource(nullptr);

  TWallClockReading System;
  {
    // POSIX writes zones with the sign reversed: -1:30 lies east of Greenwich, so the offset is
    // +90 minutes and 06:08:09 UTC becomes 07:38:09.
    TScopedZone Zone("<+0130>-1:30");
    System = WallClockReadingAt(Moment);
  }
  EXPECT_EQ(System.UTCOffset, 90);
  EXPECT_NEAR(System.LocalTime, EncodeDateTime(2024, 3, 5, 7, 38, 9, 0), 1e-9);
  SetWallClockSource(Previous);
}

// The system clock reports the zone's offset and a local time that is UTC
// plus that offset.
TEST(DateTime, SystemClockReportsLocalTimeAndOffset)
{
  TScopedZone Zone("<+0130>-1:30");

  // time() reads a coarse clock that can lag the precise one by a tick, so
  // the bounds come from the precise clock too.
  auto NowMs = []
  {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    return int64_t{Now.tv_sec} * 1000 + Now.tv_nsec / 1000000;
  };
  const int64_t Before = NowMs();
  const TWallClockReading Reading = SystemWallClock();
  const int64_t After = NowMs();

  EXPECT_EQ(Reading.UTCOffset, 90);
  const TDateTime UTC = IncMinutes(Reading.LocalTime, -Reading.UTCOffset);
  // One millisecond of slack on each side allows for dropped fractions, and 1e-9 days for
  // floating-point rounding.
  EXPECT_GE(UTC, UnixMillisecondsToDateTime(Before - 1) - 1e-9);
  EXPECT_LE(UTC, UnixMillisecondsToDateTime(After + 1) + 1e-9);
}

} // namespace
} // namespace corvalin
