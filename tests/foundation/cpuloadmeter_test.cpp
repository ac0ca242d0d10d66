#include "foundation/cpuloadmeter.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// /proc/stat as the kernel writes it: the aggregate line, then one line per
// core (user nice system idle iowait irq softirq steal guest guest_nice).
std::string Stat(const std::vector<std::pair<int64_t, int64_t>>& BusyIdle)
{
  std::string text = "cpu  1 2 3 4 5 6 7 0 0 0\n";
  for (size_t i = 0; i < BusyIdle.size(); ++i)
    text += "cpu" + std::to_string(i) + " " + std::to_string(BusyIdle[i].first) + " 0 0 " +
            std::to_string(BusyIdle[i].second) + " 0 0 0 0 0 0\n";
  return text + "intr 12345 0 0\nctxt 999\nbtime 1700000000\n";
}

class CPULoadMeterTest : public ::testing::Test
{
protected:
  TCPULoadMeter Make(std::vector<int32_t> Cores)
  {
    return TCPULoadMeter(
        [this](std::string& Text)
        {
          Text = Next;
          return Readable;
        },
        std::move(Cores));
  }

  test::TCaptureLog Capture;
  std::string Next;
  bool Readable = true;
};

TEST_F(CPULoadMeterTest, MeasuresTheBusiestCoreAndAveragesOverAMinute)
{
  TCPULoadMeter meter = Make({0, 1});
  EXPECT_EQ(meter.CoreCount(), 2);
  EXPECT_TRUE(Capture.Contains("This router has 2 CPU cores available."));

  // Suspended until the start-up resumes it: nothing is measured.
  Next = Stat({{500, 500}, {100, 900}});
  EXPECT_TRUE(meter.Refresh());
  EXPECT_EQ(meter.CurrentLoad(), 0);
  EXPECT_EQ(meter.CoreLoad(0), 0);

  meter.Resume();
  // The first sample measures since boot and sets the average exactly:
  // core 0 (500 + 1) busy of (1000 + 1) ... (1001 - 501) x 100 div 1001 = 49.
  EXPECT_TRUE(meter.Refresh());
  EXPECT_EQ(meter.CoreLoad(0), 49);
  EXPECT_EQ(meter.CoreLoad(1), 9);
  EXPECT_EQ(meter.CurrentLoad(), 49);
  EXPECT_EQ(meter.AverageLoad(), 49);
  EXPECT_EQ(meter.CoreLoad(2), -1);
  EXPECT_EQ(meter.CoreLoad(-1), -1);

  struct TStep
  {
    std::vector<std::pair<int64_t, int64_t>> Counters;
    int32_t Current;
    int32_t Average;
  };
  const TStep steps[] = {
      // Core 1 busy all the second: (100 + 1 - 1) x 100 div 101 = 99; the
      // average moves a sixtieth: (49 x 59 + 99) / 60 = 49.83.
      {{{500, 600}, {200, 900}}, 99, 49},
      {{{500, 700}, {300, 900}}, 99, 50},
      // Counters that did not move: 0 %.
      {{{500, 700}, {300, 900}}, 0, 49},
      // A counter that went backwards counts as no time, not as a huge load.
      {{{400, 100}, {300, 1000}}, 0, 48},
  };
  for (const TStep& step : steps)
  {
    Next = Stat(step.Counters);
    EXPECT_TRUE(meter.Refresh());
    EXPECT_EQ(meter.CurrentLoad(), step.Current);
    EXPECT_EQ(meter.AverageLoad(), step.Average);
  }
  EXPECT_EQ(meter.Figures().CurrentLoad, 0);
  EXPECT_EQ(meter.Figures().AverageLoad, 48);
}

TEST_F(CPULoadMeterTest, MeasuresOnlyTheCoresItMayRunOn)
{
  // A daemon pinned to cores 1 and 3: core 2's full load is a neighbour's.
  TCPULoadMeter meter = Make({3, 1});
  meter.Resume();
  Next = Stat({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  meter.Refresh();
  Next = Stat({{1000, 0}, {10, 90}, {1000, 0}, {30, 70}});
  meter.Refresh();
  EXPECT_EQ(meter.CoreCount(), 2);
  EXPECT_EQ(meter.CoreLoad(0), 9);  // core 1: 10 x 100 div 101
  EXPECT_EQ(meter.CoreLoad(1), 29); // core 3
  EXPECT_EQ(meter.CurrentLoad(), 29);
}

TEST_F(CPULoadMeterTest, IgnoresLinesThatAreNotCoreCounters)
{
  TCPULoadMeter meter = Make({0, 1});
  meter.Resume();
  // No core lines, a truncated line, words that are not numbers, a core
  // number far beyond any core and one with too many digits.
  Next = "cpu  100 0 0 0\ncpu0\ncpu1 x y z w\ncpu99 5 5 5 5\ncpu12345678901234567890 1 1 1 1\n"
         "cpuX 1 2 3\nprocs_running 3";
  EXPECT_TRUE(meter.Refresh());
  EXPECT_EQ(meter.CurrentLoad(), 0);
  // A huge counter does not overflow into a negative load.
  Next = "cpu0 99999999999999999999 0 0 0\ncpu1 9223372036854775807 9223372036854775807 0 1\n";
  EXPECT_TRUE(meter.Refresh());
  EXPECT_GE(meter.CurrentLoad(), 0);
  EXPECT_LE(meter.CurrentLoad(), 100);

  Readable = false;
  EXPECT_FALSE(meter.Refresh());
}

TEST_F(CPULoadMeterTest, WarnsOncePerNewAveragePeak)
{
  TCPULoadMeter meter = Make({0});
  meter.Resume();
  const auto warnings = [this]
  {
    int n = 0;
    for (const auto& m : Capture.Messages())
      n += m.rfind("Router has an average CPU load of ", 0) == 0;
    return n;
  };
  int64_t busy = 0;
  int64_t idle = 0;
  const auto second = [&](int64_t Busy)
  {
    busy += Busy;
    idle += 100 - Busy;
    Next = Stat({{busy, idle}});
    meter.Refresh();
  };
  second(80); // the first sample: since boot, 80 %
  EXPECT_EQ(meter.AverageLoad(), 79);
  EXPECT_TRUE(Capture.Contains("Router has an average CPU load of 79%."));
  second(79); // the average stays at 79: no new line
  EXPECT_EQ(warnings(), 1);
  for (int i = 0; i < 30; ++i)
    second(0);
  EXPECT_LT(meter.AverageLoad(), 75);
  // Back at the old peak: nothing new to say.
  while (meter.AverageLoad() < 79)
    second(100);
  EXPECT_EQ(warnings(), 1);
  second(100);
  EXPECT_EQ(meter.AverageLoad(), 79);
  while (meter.AverageLoad() < 80)
    second(100);
  EXPECT_EQ(warnings(), 2);
}

// The daemon's own share: its CPU time against the interval the cores'
// counters span (percent of one core); unknown without a reading.
TEST_F(CPULoadMeterTest, MeasuresTheDaemonsOwnShare)
{
  int64_t own = 1000;
  bool ownReadable = true;
  TCPULoadMeter meter(
      [this](std::string& Text)
      {
        Text = Next;
        return Readable;
      },
      {0, 1},
      [&](int64_t& Ticks)
      {
        Ticks = own;
        return ownReadable;
      });
  meter.Resume();
  Next = Stat({{5000, 5000}, {5000, 5000}});
  ASSERT_TRUE(meter.Refresh());
  EXPECT_EQ(meter.OwnLoad(), -1); // no interval yet
  struct TStep
  {
    int64_t OwnTicks; // used in the step of 100 ticks per core
    bool Readable;
    int32_t OwnLoad;
  };
  const TStep steps[] = {{30, true, 30},  {150, true, 150}, {0, true, 0},
                         {10, false, -1}, {40, true, -1},   {40, true, 40}};
  int64_t busy = 5000;
  for (const TStep& step : steps)
  {
    busy += 100;
    Next = Stat({{busy, 5000}, {5000, busy}});
    own += step.OwnTicks;
    ownReadable = step.Readable;
    ASSERT_TRUE(meter.Refresh());
    EXPECT_EQ(meter.OwnLoad(), step.OwnLoad) << step.OwnTicks;
    EXPECT_EQ(meter.Figures().OwnLoad, step.OwnLoad);
  }
  int64_t ticks = -1;
  ASSERT_TRUE(ReadOwnProcessTicks(ticks));
  EXPECT_GE(ticks, 0);
}

TEST(CPULoadPublication, ReadsWhatTheSamplerLastPublished)
{
  PublishProcessCPULoad({97, 40, 12});
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 97);
  EXPECT_EQ(ProcessCPULoadFigures().AverageLoad, 40);
  EXPECT_EQ(ProcessCPULoadFigures().OwnLoad, 12);
  PublishProcessCPULoad({});
  EXPECT_EQ(ProcessCPULoadFigures().CurrentLoad, 0);
  EXPECT_EQ(ProcessCPULoadFigures().OwnLoad, -1);
  EXPECT_FALSE(AffinityCores().empty());
}

} // namespace
} // namespace corvalin
