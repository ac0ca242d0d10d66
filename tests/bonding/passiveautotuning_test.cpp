/*
 * Drives the passive tuning of a channel's rate to the WAN and checks the rate it leaves in Dsl. A
 * test sets latency, queue fill, sending rate and congestion window through the fixture, calls
 * Process() for each tick and reads the maximum bandwidth back. Latency and queue decide whether
 * the link counts as limited and is lowered; otherwise a well used link is raised toward the
 * window. ReportCongestion() is a separate path that can cut the rate without a tick. Dsl and the
 * fixture keep their values between table rows, so a row sets again what it depends on.
 */
#include "bonding/passiveautotuning.h"

#include "tests/bonding/autotuningfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class PassiveAutotuningTest : public ::testing::Test, public test::TAutotuningFixture
{
protected:
  // The fixture base is constructed before Tuning, which is handed its Dsl and Environment.
  // Reset() then puts the rate at the start value of 512.
  PassiveAutotuningTest() { Tuning.Reset(); }

  TPassiveAutotuning Tuning{Dsl, Environment};
};

// The rows sit on both sides of the thresholds: a fill of 60 lowers at high latency and 50 does
// not, a fill of 9 still allows a raise and 10 does not, and sending 9500 of 10000 counts as used
// while 9499 does not.
TEST_F(PassiveAutotuningTest, FollowsTheTrafficWithoutSpeedTests)
{
  struct TCase
  {
    const char* Name;
    uint32_t Capacity, Max, Average, Latest;
    int32_t Fill;
    uint32_t Sending, Instant, Smoothed;
    uint32_t Optimal;
    uint32_t Expected;
  };
  // A step up is a fiftieth of the capacity, or of the rate when the capacity is 0, and at most
  // 200: a capacity of 6000 gives 120, so 5000 becomes 5120. Both window estimates cap the result
  // but do not pull the rate down: with a smoothed window of 5000 it stays at 10000. A known
  // capacity does pull it down, from 10000 to 8000 in one tick.
  const TCase cases[] = {
      // Limited, lowered by half a percent while the queue backs up.
      {"latency above the optimum, queue half full", 0, 10000, 260, 260, 60, 10000, 0, 0, 250, 9950},
      {"at capacity, queue full", 10000, 10000, 20, 20, 100, 10000, 0, 0, 250, 9950},
      {"latency above the optimum, queue not half full", 0, 10000, 260, 260, 50, 10000, 0, 0, 250, 10000},
      {"latency at the optimum, queue half full", 0, 10000, 250, 250, 60, 10000, 0, 0, 250, 10000},
      {"latest sample at the optimum, queue full", 0, 10000, 20, 250, 100, 10000, 0, 0, 250, 9950},
      {"just above the floor", 0, 49, 260, 260, 100, 49, 0, 0, 250, 48},
      {"under the floor already", 0, 40, 260, 260, 100, 40, 0, 0, 250, 40},
      {"32 or less", 0, 32, 260, 260, 100, 32, 0, 0, 250, 32},
      // Not limited: raised toward the congestion window.
      {"raise by a fiftieth of the rate", 0, 10000, 20, 20, 0, 10000, 20000, 15000, 250, 10200},
      {"raise at most to the smoothed window", 0, 10000, 20, 20, 0, 10000, 20000, 10100, 250, 10100},
      {"the instant window is close", 0, 10000, 20, 20, 0, 10000, 10150, 20000, 250, 10150},
      {"nearly used is enough", 0, 10000, 20, 20, 9, 9500, 20000, 15000, 250, 10200},
      {"a fiftieth of the capacity, at most 200", 50000, 10000, 20, 20, 0, 10000, 20000, 15000, 250, 10200},
      {"a fiftieth of a small capacity", 6000, 5000, 20, 20, 0, 5000, 20000, 15000, 250, 5120},
      {"latency near the optimum creeps", 0, 10000, 226, 226, 0, 10000, 20000, 15000, 250, 10001},
      {"latest sample near the optimum creeps", 0, 10000, 20, 230, 0, 10000, 20000, 15000, 250, 10001},
      {"high latency makes smaller steps", 0, 10000, 300, 300, 0, 10000, 20000, 15000, 1000, 10066},
      {"not used enough", 0, 10000, 20, 20, 0, 9499, 20000, 15000, 250, 10000},
      // Only rapid steps are large enough to outrun the smoothed window.
      {"the smoothed window bounds", 0, 10000, 20, 20, 0, 10000, 50000, 5000, 250, 10000},
      {"window not above", 0, 10000, 20, 20, 0, 10000, 20000, 10000, 250, 10000},
      {"queue filling", 0, 10000, 20, 20, 10, 10000, 20000, 15000, 250, 10000},
      // The capacity is the ceiling.
      {"above the capacity", 8000, 10000, 20, 20, 0, 10000, 20000, 15000, 250, 8000},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Connection.EffectiveCapacityToWAN = c.Capacity;
    Dsl.SetMaxBandwidthToWAN(c.Max);
    Dsl.SetOptimalLatencyBelow(c.Optimal);
    SetLatencies(c.Average, c.Latest);
    SetFill(c.Fill);
    SetSending(c.Sending);
    SetWindow(c.Instant, c.Smoothed);
    Tuning.Process(Connection);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
    EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  }
}

// A step down is the rate divided by 200 in whole numbers: 9950 / 200 is 49, giving 9901, and
// another 49 gives 9852. Small rates lose 1 per tick, and 3000 ticks are more than enough to reach
// the floor of 48.
TEST_F(PassiveAutotuningTest, AFullQueueLowersStepByStepToTheFloor)
{
  // The latest latency sample at the optimum keeps the link limited.
  Dsl.SetMaxBandwidthToWAN(10000);
  SetLatencies(20, 250);
  SetFill(100);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 3; ++i)
  {
    Tuning.Process(Connection);
    seen.push_back(Dsl.GetMaxBandwidthToWAN());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{9950, 9901, 9852}));
  for (int i = 0; i < 3000; ++i)
    Tuning.Process(Connection);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 48u);
}

TEST_F(PassiveAutotuningTest, BelowTheMinimumTheChannelIsTooSlowAndTestsTakeOver)
{
  Dsl.SetMinBandwidthToWAN(9960);
  Dsl.SetMaxBandwidthToWAN(10000);
  SetLatencies(260, 260);
  SetFill(100);
  // The normal step to 9950 would fall below the minimum of 9960, so the rate goes to half the
  // minimum, 4980.
  Tuning.Process(Connection);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4980u);
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
  EXPECT_EQ(Dsl.GetLastProbeTime(), Now());
  EXPECT_EQ(Dsl.GetProbeInterval(), 10u);

  // Too slow: the classic speed tests run, with the first test's step.
  SetLatencies(20, 20);
  SetFill(0);
  // Moves the clock on by the probe interval of 10, so that a test is due. It adds 100 to the
  // 4980.
  Advance(10);
  Tuning.Process(Connection);
  EXPECT_TRUE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 5080u);
  EXPECT_EQ(Connection.PendingCommand, 23);
}

TEST_F(PassiveAutotuningTest, NothingMovesOutsideTheConnectedStates)
{
  // This latency and fill would lower a csConnected channel to 9950, so an unchanged rate shows
  // that the state holds the tuning back.
  for (TChannelStatus status : {csConnectedPingTest, csConnectedPingTestWait, csConnectedStalled})
  {
    SCOPED_TRACE(status);
    Dsl.SetStatus(status);
    Dsl.SetMaxBandwidthToWAN(10000);
    SetLatencies(260, 260);
    SetFill(100);
    Tuning.Process(Connection);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 10000u);
    EXPECT_EQ(Dsl.GetStatus(), status);
  }
  // Latency and fill are still those of the last loop pass; now only the autotuning switch keeps
  // the rate where it is.
  Dsl.SetStatus(csConnected);
  Dsl.SetBandwidthAutotuning(false);
  Tuning.Process(Connection);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 10000u);
}

// The cut happens inside ReportCongestion(), with no call of Process(). The reported 7000 is
// stored, but the new rate comes from the window: at a fill of 60 the larger estimate, 9000, and
// at 91 the instant one, 8000. The rate is not raised this way: estimates of 11000 and 12000 leave
// it at 10000.
TEST_F(PassiveAutotuningTest, QuickCongestionResponseCutsToTheWindowAtOnce)
{
  struct TCase
  {
    const char* Name;
    bool Quick;
    bool Testing;
    int32_t Fill;
    uint32_t Instant, Smoothed;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"queue more than half full: the larger estimate", true, false, 60, 8000, 9000, 9000},
      {"queue nearly full: the instant estimate", true, false, 91, 8000, 9000, 8000},
      {"queue half full", true, false, 50, 8000, 9000, 10000},
      {"estimates above the rate", true, false, 95, 11000, 12000, 10000},
      {"no estimate yet", true, false, 95, 0, 9000, 10000},
      {"without quick response", false, false, 95, 8000, 9000, 10000},
      {"during a speed test", true, true, 95, 8000, 9000, 10000},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    // Lines() is compared as a whole, so lines of earlier rows must go first.
    Capture.Clear();
    Dsl.GetFinetuning()->SetQuickCongestionResponse(c.Quick);
    Dsl.SetSpeedTestRunning(c.Testing);
    Dsl.SetMaxBandwidthToWAN(10000);
    SetFill(c.Fill);
    SetWindow(c.Instant, c.Smoothed);
    Tuning.ReportCongestion(7000);
    EXPECT_EQ(Tuning.CongestionReport(), 7000);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
    if (c.Expected != 10000)
      EXPECT_EQ(Lines(),
                std::vector<std::string>{"Experiencing congestion, reducing maximum bandwidth to WAN to " +
                                         std::to_string(c.Expected) + " KBit/s"});
    else
      EXPECT_TRUE(Lines().empty());
  }
}

TEST_F(PassiveAutotuningTest, ResetGoesBackToTheStartValueOnly)
{
  Dsl.SetMaxBandwidthToWAN(10000);
  Dsl.SetProbeInterval(400);
  Tuning.Reset();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
  EXPECT_EQ(Dsl.GetProbeInterval(), 400u);
}

} // namespace
} // namespace corvalin
