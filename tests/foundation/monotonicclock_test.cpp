#include "foundation/monotonicclock.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(MonotonicClockTest, MillisecondsCountFromProcessStart)
{
  const int64_t Before = GetMonotonicMilliseconds();
  EXPECT_GE(Before, 0);
  SleepMilliseconds(20);
  const int64_t After = GetMonotonicMilliseconds();
  // A lower bound only: the clocks may disagree by a slew of a few parts per
  // million and a truncated millisecond, never by units.
  EXPECT_GE(After - Before, 18);
  EXPECT_LT(Before, 24 * 3600 * 1000) << "relative to process start, not to boot";
}

TEST(MonotonicClockTest, UptimeIsPositive)
{
  EXPECT_GT(GetSystemUptime(), 0);
}

TEST(MonotonicClockTest, CounterAdvances)
{
  const uint64_t First = ReadTimeStampCounter();
  SleepMilliseconds(1);
  EXPECT_GT(ReadTimeStampCounter(), First);
}

} // namespace
} // namespace corvalin
