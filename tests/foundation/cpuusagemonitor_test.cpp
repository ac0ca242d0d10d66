#include "foundation/cpuusagemonitor.h"

#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TProcessCPUTimes GTimes;

TProcessCPUTimes ReadFakeTimes()
{
  return GTimes;
}

TEST(CPUUsageMonitor, PercentOfAllCPUsSinceTheLastSample)
{
  struct Step
  {
    uint64_t AdvanceMs;
    int64_t UserUs, SystemUs; // consumed during the step
    int32_t Expected;
  };
  const Step Steps[] = {
      {5, 5000, 0, -1},           // under 10 ms since start: nothing measured yet
      {95, 95000, 100000, 50},    // 200 ms CPU in 100 ms on 4 CPUs, counted from start
      {9, 36000, 0, 50},          // under 10 ms: the last percentage again
      {91, 0, 0, 9},              // 36 ms in 100 ms on 4 CPUs, 9 %
      {10, 0, 0, 0},              // idle
      {100, 500000, 500000, 100}, // more than the machine can give is capped
  };
  TManualClock Clock;
  GTimes = {};
  TCPUUsageMonitor Monitor(Clock, &ReadFakeTimes, 4);
  EXPECT_EQ(Monitor.CPUCount(), 4);
  for (const Step& S : Steps)
  {
    Clock.AdvanceMicroseconds(S.AdvanceMs * 1000);
    GTimes.UserMicroseconds += S.UserUs;
    GTimes.SystemMicroseconds += S.SystemUs;
    EXPECT_EQ(Monitor.GetUsage(), S.Expected) << "at " << Clock.Milliseconds() << " ms";
  }
}

TEST(CPUUsageMonitor, MeasuresThisProcess)
{
  TCPUUsageMonitor Monitor;
  EXPECT_EQ(Monitor.CPUCount(), GetProcessorCount());
  EXPECT_GE(GetProcessorCount(), 1);
  const TProcessCPUTimes Before = ReadProcessCPUTimes();
  volatile uint64_t Sink = 0;
  for (uint64_t I = 0; I < 20000000; ++I)
    Sink = Sink + I;
  const TProcessCPUTimes After = ReadProcessCPUTimes();
  EXPECT_GT(After.UserMicroseconds + After.SystemMicroseconds,
            Before.UserMicroseconds + Before.SystemMicroseconds);
  const int32_t Usage = Monitor.GetUsage();
  EXPECT_GE(Usage, -1);
  EXPECT_LE(Usage, 100);
}

} // namespace
} // namespace corvalin
