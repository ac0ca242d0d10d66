/*
 * Tests a timer that learns the rate of a cycle counter by sleeping, then uses it to measure and
 * to wait. The clock is a fake passed to the constructor, so sleeps are recorded and time moves by
 * known amounts, which makes exact expectations possible. Construction already calibrates, so a
 * test that needs another rate from the start sets it on the clock first.
 */
#include "foundation/microsecondtimer.h"

#include <gtest/gtest.h>

#include "tests/support/manualclock.h"

namespace corvalin
{
namespace
{

TEST(MicrosecondTimerTest, CreationCalibratesOverFiftyMilliseconds)
{
  TManualClock Clock;
  TMicrosecondTimer Timer(Clock);
  EXPECT_EQ(Clock.Sleeps, std::vector<uint32_t>{50});
  EXPECT_EQ(Timer.CyclesPerMs(), 3000u);
}

TEST(MicrosecondTimerTest, SlowCounterGivesZeroMicroseconds)
{
  TManualClock Clock;
  // At 500 ticks per millisecond there is less than one whole tick per microsecond, and the timer
  // is expected to answer 0.
  Clock.TicksPerMs = 500;
  TMicrosecondTimer Timer(Clock);
  EXPECT_EQ(Timer.CyclesPerMs(), 500u);
  Clock.AdvanceMicroseconds(10000);
  EXPECT_EQ(Timer.GetElapsedMicroseconds(), 0u);
}

TEST(MicrosecondTimerTest, ElapsedMicrosecondsSinceRestart)
{
  TManualClock Clock;
  TMicrosecondTimer Timer(Clock);
  Timer.Restart();
  Clock.AdvanceMicroseconds(1234);
  // The timer's own counter read costs the fake clock a microsecond.
  EXPECT_EQ(Timer.GetElapsedMicroseconds(), 1235u);
}

TEST(MicrosecondTimerTest, RecalibratesAtMostEvery100MsAndAverages)
{
  TManualClock Clock;
  TMicrosecondTimer Timer(Clock);
  Clock.TicksPerMs = 5000;
  Clock.AdvanceMicroseconds(50000); // 250000 ticks, under 100 ms at the known rate
  // At the known rate 250000 ticks look like 83 ms, so this call must leave the rate alone and
  // also keep the old starting point of the measurement.
  Timer.Restart();
  EXPECT_EQ(Timer.CyclesPerMs(), 3000u);

  Clock.AdvanceMicroseconds(150000);
  Timer.Restart();
  // Measured over 200 ms: (250000 + 750000 + a few read ticks) / 200 ≈ 5000;
  // the rate moves a tenth of the way.
  EXPECT_EQ(Timer.CyclesPerMs(), 3200u);
}

TEST(MicrosecondTimerTest, NoCalibrationWithoutElapsedMilliseconds)
{
  TManualClock Clock;
  struct TStoppedClock : TManualClock
  {
    // Records the request but lets no time pass, so calibration finds zero milliseconds to divide
    // by.
    void Sleep(uint32_t Ms) const override { Sleeps.push_back(Ms); }
  } Stopped;
  TMicrosecondTimer Timer(Stopped);
  EXPECT_EQ(Timer.CyclesPerMs(), 0u);
  EXPECT_EQ(Timer.GetElapsedMicroseconds(), 0u);
  Timer.DelayMicroseconds(100); // returns without spinning forever
}

TEST(MicrosecondTimerTest, DelaysSleepTheBulkAndSpinTheRest)
{
  struct Case
  {
    uint64_t Microseconds;
    std::vector<uint32_t> Sleeps;
  };
  // Above 2500 microseconds the expected sleep is the whole milliseconds less one: 2501 gives 2 -
  // 1 = 1 and leaves 1501 to spin. Up to 2500 the whole wait is spun.
  const Case Cases[] = {
      {3000, {2}}, {2501, {1}}, {2500, {}}, {10000, {9}}, {0, {}},
  };
  for (const Case& C : Cases)
  {
    TManualClock Clock;
    TMicrosecondTimer Timer(Clock);
    // Drops the 50 ms sleep that construction recorded.
    Clock.Sleeps.clear();
    const uint64_t Begin = Clock.Now();
    Timer.DelayMicroseconds(C.Microseconds);
    EXPECT_EQ(Clock.Sleeps, C.Sleeps) << C.Microseconds;
    const uint64_t Took = Clock.Now() - Begin;
    EXPECT_GE(Took, C.Microseconds) << C.Microseconds;
    EXPECT_LE(Took, C.Microseconds + 3) << C.Microseconds;
  }
}

} // namespace
} // namespace corvalin
