#include "routingcore/looplag.h"

#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

// The lag clock runs only while a tick is overdue: ticks on time leave it
// still, a late one adds its lateness, and while one is overdue it runs.
TEST(LoopLag, RunsOnlyWhileTheTickIsOverdue)
{
  struct TStep
  {
    const char* Name;
    int64_t Advance;
    bool Tick;
    int64_t Lag; // after the step
  };
  const TStep Steps[] = {
      {"a tick on time", 100, true, 0},
      {"early within the interval", 60, false, 0},
      {"due exactly", 40, false, 0},
      {"overdue by 1 ms", 1, false, 1},
      {"overdue by 1.4 s", 1399, false, 1400},
      {"the late tick keeps what it was late", 0, true, 1400},
      {"the next tick on time", 100, true, 1400},
      {"a tick 30 ms late", 130, true, 1430},
      {"overdue again", 250, false, 1580},
  };
  TManualClock Clock(5000);
  TLoopLag Lag(Clock);
  Lag.Start(Clock.Milliseconds());
  for (const TStep& S : Steps)
  {
    Clock.Advance(S.Advance);
    if (S.Tick)
      Lag.TickRan(Clock.Milliseconds());
    EXPECT_EQ(Lag.Ms(), S.Lag) << S.Name;
  }
}

TEST(LoopLag, ALagSinceAStampIsAtMostTheAgeAndSurvivesTheStampsWrap)
{
  TManualClock Clock;
  TLoopLag Lag(Clock);
  Lag.Start(0);
  // 65,500 ms of lag: the stamp is near its 16-bit wrap.
  Clock.Advance(65600);
  const uint16_t Stamp = Lag.Stamp();
  EXPECT_EQ(Stamp, 65500);
  Clock.Advance(100);
  EXPECT_EQ(Lag.SinceStamp(Stamp, 5000), 100u);
  EXPECT_EQ(Lag.SinceStamp(Stamp, 40), 40u);
  Lag.TickRan(Clock.Milliseconds());
  Clock.Advance(100);
  EXPECT_EQ(Lag.SinceStamp(Stamp, 5000), 100u);
}

} // namespace
} // namespace corvalin
