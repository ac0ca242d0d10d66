#include "foundation/timestamps.h"

#include <gtest/gtest.h>

#include "tests/support/manualclock.h"

namespace corvalin
{
namespace
{

constexpr uint64_t Rate = 1000; // ticks per ms in the accumulator cases

TEST(TimestampAccumulatorTest, FractionsOfAMillisecondAreCarried)
{
  TTimestampAccumulator Acc;
  StartTimestampAccumulator(Acc, 5000);
  struct Step
  {
    uint64_t Counter, TotalMs;
  };
  // Reads 0.6 ms apart: the second adds nothing, the third adds 1 ms with
  // 0.2 ms carried, so the fifth reaches 2 ms with 0.4 ms carried.
  const Step Steps[] = {{5000, 0}, {5600, 0}, {6200, 1}, {6800, 1}, {7400, 2}, {7401, 2}, {12400, 7}};
  for (const Step& S : Steps)
    EXPECT_EQ(AdvanceTimestampAccumulator(Acc, false, S.Counter, Rate), S.TotalMs) << S.Counter;
  EXPECT_EQ(Acc.RemainderTicks, 400u);
}

TEST(TimestampAccumulatorTest, ResetReturnsOnlyTheMillisecondsSinceThePreviousRead)
{
  TTimestampAccumulator Acc;
  StartTimestampAccumulator(Acc, 0);
  EXPECT_EQ(AdvanceTimestampAccumulator(Acc, false, 3500, Rate), 3u);
  EXPECT_EQ(AdvanceTimestampAccumulator(Acc, true, 5000, Rate), 2u) << "1.5 ms since, 0.5 carried before";
  EXPECT_EQ(AdvanceTimestampAccumulator(Acc, true, 5100, Rate), 0u);
  EXPECT_EQ(AdvanceTimestampAccumulator(Acc, false, 9000, Rate), 4u);
}

TEST(TimestampAccumulatorTest, StartClearsEverything)
{
  TTimestampAccumulator Acc{1, 2, 3};
  StartTimestampAccumulator(Acc, 42);
  EXPECT_EQ(Acc.LastTSC, 42u);
  EXPECT_EQ(Acc.RemainderTicks, 0u);
  EXPECT_EQ(Acc.TotalMs, 0u);
}

TEST(TimestampAccumulatorTest, CounterReadsAccumulate)
{
  // With the start-up rate of 1 tick per ms, any advance of the counter counts.
  ASSERT_NE(TSCTicksPerMs.load(), 0u);
  TTimestampAccumulator Acc;
  StartTimestampAccumulator(Acc);
  SleepMilliseconds(1);
  EXPECT_GT(GetElapsedTimestampMilliseconds(Acc, false), 0u);
}

TEST(TSCTicksPerMsTest, AveragingStep)
{
  struct Case
  {
    uint64_t Current, CounterDelta;
    int64_t MsDelta;
    uint64_t Expected;
  };
  const Case Cases[] = {
      {0, 30000, 10, 3000},    // first measurement taken as it stands
      {0, 3000, 0, 3000},      // no elapsed time counts as 1 ms
      {1000, 20000, 10, 1100}, // later ones move by a tenth
      {3000, 30000, 10, 3000},
      {0, 0, 5, 1}, // never 0
      {1, 0, 5, 1},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(NextTSCTicksPerMs(C.Current, C.CounterDelta, C.MsDelta), C.Expected)
        << C.Current << " " << C.CounterDelta << " " << C.MsDelta;
}

TEST(TimestampsTuneThreadTest, MeasuresWithGrowingPauses)
{
  TManualClock Clock;
  Clock.MicrosecondsPerRead = 0;
  Clock.TicksPerMs = 2400;
  std::atomic<uint64_t> Target{1};
  std::vector<uint64_t> TargetAtSleep;
  TTimestampsTuneThread Thread(Target, Clock);
  Clock.OnSleep = [&]
  {
    TargetAtSleep.push_back(Target.load());
    if (Clock.Sleeps.size() == 30)
      Thread.Terminate();
  };
  Thread.Start();
  Thread.WaitFor();

  std::vector<uint32_t> Expected{5};
  for (uint32_t Step = 10; Expected.size() < 30; Step = Step < 250 ? Step + 10 : Step)
    Expected.push_back(Step);
  EXPECT_EQ(Clock.Sleeps, Expected);
  EXPECT_EQ(TargetAtSleep.front(), 0u) << "0 while the first measurement runs";
  for (size_t I = 1; I < TargetAtSleep.size(); ++I)
    EXPECT_EQ(TargetAtSleep[I], 2400u);
}

TEST(TimestampsTuneThreadTest, StoppedAtOnceStillLeavesARate)
{
  TManualClock Clock;
  Clock.MicrosecondsPerRead = 0;
  std::atomic<uint64_t> Target{1};
  TTimestampsTuneThread Thread(Target, Clock);
  Clock.OnSleep = [&] { Thread.Terminate(); };
  Thread.Start();
  Thread.WaitFor();
  EXPECT_EQ(Clock.Sleeps, std::vector<uint32_t>{5});
  EXPECT_EQ(Target.load(), 3000u);
}

TEST(TimestampsTuneThreadTest, ProcessWideStartAndStop)
{
  StartTimestampsTuneThread();
  StartTimestampsTuneThread(); // already running: nothing happens
  // The first measurement replaces the start-up rate of 1 within a few ms.
  while (TSCTicksPerMs.load() <= 1)
    SleepMilliseconds(1);
  StopTimestampsTuneThread();
  EXPECT_GT(TSCTicksPerMs.load(), 1u);
  StopTimestampsTuneThread();
}

} // namespace
} // namespace corvalin
