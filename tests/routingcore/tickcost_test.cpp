#include "routingcore/tickcost.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// One window of ticks: each tick costs Costs[i % size] microseconds and walks
// Channels channels; the rest of its 100 ms passes between ticks.
struct TTickRun
{
  std::vector<uint64_t> Costs;
  int32_t Channels;
};

std::vector<std::string> RunWindow(TManualClock& Clock, TTickCost& Cost, const TTickRun& Run)
{
  std::vector<std::string> Lines;
  for (uint32_t I = 0; I < TTickCost::WindowTicks; ++I)
  {
    const uint64_t Began = Cost.Start();
    const uint64_t Spent = Run.Costs[I % Run.Costs.size()];
    Clock.AdvanceMicroseconds(Spent);
    std::string Line;
    if (Cost.Finish(Began, Run.Channels, Line))
      Lines.push_back(Line);
    Clock.AdvanceMicroseconds(100000 - Spent);
  }
  return Lines;
}

TEST(TickCost, ReportsAverageLongestAndChannelsOncePerWindowInMicroseconds)
{
  // The counter's rate is found from the window itself, whatever it is.
  for (const uint64_t TicksPerMs : {uint64_t(1000), uint64_t(2400), uint64_t(3700)})
  {
    TManualClock Clock;
    Clock.TicksPerMs = TicksPerMs;
    Clock.MicrosecondsPerRead = 0;
    TTickCost Cost(Clock);
    const auto Lines = RunWindow(Clock, Cost, {{100, 300}, 3000});
    ASSERT_EQ(Lines.size(), 1u) << TicksPerMs;
    EXPECT_EQ(Lines[0], "Routing core: 50 ticks in 5 s took 200 us on average, longest 300 us, with 3000 "
                        "channels on average")
        << TicksPerMs;
  }
}

TEST(TickCost, WindowsWithoutChannelsSayNothingAndEachWindowStartsAfresh)
{
  TManualClock Clock;
  Clock.MicrosecondsPerRead = 0;
  TTickCost Cost(Clock);
  EXPECT_TRUE(RunWindow(Clock, Cost, {{5000}, 0}).empty());
  // A costly window before does not carry its longest tick into the next.
  const auto Busy = RunWindow(Clock, Cost, {{900}, 10});
  ASSERT_EQ(Busy.size(), 1u);
  EXPECT_NE(Busy[0].find("took 900 us on average, longest 900 us, with 10 channels"), std::string::npos)
      << Busy[0];
  const auto Quiet = RunWindow(Clock, Cost, {{40}, 20});
  ASSERT_EQ(Quiet.size(), 1u);
  EXPECT_NE(Quiet[0].find("took 40 us on average, longest 40 us, with 20 channels"), std::string::npos)
      << Quiet[0];
}

} // namespace
} // namespace corvalin
