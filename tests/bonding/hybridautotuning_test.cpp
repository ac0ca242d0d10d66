/*
 * Checks a tuner that measures the WAN rate with incremental speedtests and otherwise adjusts it
 * passively. During a test the limit climbs tick by tick until the latency rises, the known
 * capacity is near, a required minimum is reached or the link no longer follows. A first test that
 * finds a rate leads through settling and idle to a second one, after which the tuner is passive;
 * a test that finds nothing leads there at once. With traffic minimized, Reset starts passive, and
 * a limit below the minimum forces a test. What the profile and the best measurement hold outlives
 * Reset.
 */
#include "bonding/hybridautotuning.h"

#include "tests/bonding/autotuningfixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class HybridAutotuningTest : public ::testing::Test, public test::TAutotuningFixture
{
protected:
  HybridAutotuningTest()
  {
    Logging(true);
    Tuning.Reset();
  }
  void Process() { Tuning.Process(Connection); }
  // One tick of an incremental test on a link that carries what it is given.
  void TestTick()
  {
    // Set before the clock moves, so the tuner sees a link that used the whole limit of the last
    // step.
    SetSending(Dsl.GetMaxBandwidthToWAN());
    Advance(1);
    Process();
  }

  THybridAutotuning Tuning{Dsl, Environment};
};

TEST_F(HybridAutotuningTest, ResetStartsFromHalfOfWhatTheProfileKnows)
{
  struct TCase
  {
    bool Minimize;
    uint32_t Known;
    uint32_t Max;
    THybridAutotuning::TState State;
  } cases[] = {{false, 0, 256, THybridAutotuning::hsIdle},
               {false, 8000, 4000, THybridAutotuning::hsIdle},
               {true, 0, 512, THybridAutotuning::hsPassive},
               {true, 8000, 4000, THybridAutotuning::hsPassive}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.Minimize << " " << c.Known);
    THybridAutotuning fresh(Dsl, Environment);
    if (c.Known != 0)
    {
      // A passive tick records the rate in the profile.
      Dsl.SetMinimizeAutotuningTraffic(true);
      fresh.Reset();
      Dsl.SetMaxBandwidthToWAN(c.Known);
      fresh.Process(Connection);
      ASSERT_EQ(fresh.Profile().LastMax, c.Known);
    }
    // Set before Reset, which chooses between idle and passive by it.
    Dsl.SetMinimizeAutotuningTraffic(c.Minimize);
    // The profile survives this second Reset and supplies the start: half of 8000 is 4000. With
    // nothing known the start is 256 when a test is to follow and 512 when passive.
    fresh.Reset();
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Max);
    EXPECT_EQ(fresh.State(), c.State);
    EXPECT_EQ(fresh.CompletedTests(), 0);
  }
}

TEST_F(HybridAutotuningTest, AnIncrementalTestClimbsUntilTheLatencyRises)
{
  Process();
  ASSERT_EQ(Tuning.State(), THybridAutotuning::hsTesting);
  EXPECT_TRUE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Connection.PendingCommand, 23);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Starting incremental speedtest at 256 kbit"});

  // Steady latency: the step grows by a sixteenth plus one, on top of 32
  // (not at the first step: there is no earlier latency to compare).
  std::vector<uint32_t> rates;
  for (int i = 0; i < 4; ++i)
  {
    TestTick();
    rates.push_back(Dsl.GetMaxBandwidthToWAN());
  }
  // Each tick adds 32 plus the step, and the step runs 0, 1, 2, 3: below 16 its sixteenth is zero
  // in whole numbers, so just the plus one counts.
  EXPECT_EQ(rates, (std::vector<uint32_t>{256 + 32, 288 + 33, 321 + 34, 355 + 35}));
  EXPECT_GT(Connection.FillerBytesOwed, 0u);
  for (int i = 0; i < 40; ++i)
    TestTick();
  const uint32_t carried = Dsl.GetMaxBandwidthToWAN();
  // The last tick raised the limit after the sending rate was set, so the link is brought up to it
  // before the latency rises.
  SetSending(carried);

  // Full: the best rate measured on the way up stays; settle first.
  Capture.Clear();
  SetLatencies(300, 300);
  Advance(1);
  Process();
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsSettling);
  EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Connection.PendingCommand, 24);
  EXPECT_EQ(Connection.FillerBytesOwed, 0u);
  // The measurement is a double, and the limit takes its whole part.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), uint32_t(Tuning.BestMeasured()));
  // The measured rate may trail the climbing limit, hence the margin of 200.
  EXPECT_GE(Tuning.BestMeasured(), carried - 200);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"Speedtest done, " + std::to_string(Dsl.GetMaxBandwidthToWAN()) +
                                     " kbit/s reached."});

  // Settled after 30 quiet ticks: three quarters, a second test 25 ticks on.
  const uint32_t best = Dsl.GetMaxBandwidthToWAN();
  SetLatencies(20, 20);
  // Thirty ticks still count as settling; the one after the loop is the first that can leave it.
  for (int i = 0; i < 30; ++i)
  {
    Advance(1);
    Process();
  }
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsSettling);
  Advance(1);
  Process();
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsIdle);
  // Whole-number arithmetic: a best of 2001 would give 6003 / 4 = 1500.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), best * 3 / 4);
  // The 25 ticks run from the tick that went idle, so a jump of 24 stays one short.
  Advance(24);
  Process();
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsIdle);
  Advance(1);
  Process();
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsTesting);
  // The second test starts from what it had and ends passive.
  EXPECT_EQ(Tuning.BestMeasured(), double(best * 3 / 4));
  SetLatencies(300, 300);
  Advance(1);
  Process();
  // The same rise in latency led to settling after the first test. Now two tests are complete, and
  // the tuner turns passive.
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsPassive);
  EXPECT_EQ(Tuning.CompletedTests(), 2);
}

TEST_F(HybridAutotuningTest, NearTheOptimumTheStepShrinksByAQuarter)
{
  // Three quarters of 100 is 75, so the latency of 80 used below is near the optimum without being
  // above it.
  Dsl.SetOptimalLatencyBelow(100);
  Process();
  for (int i = 0; i < 10; ++i)
    TestTick();
  ASSERT_GT(Tuning.Step(), 8);
  SetLatencies(80, 80);
  // The smoothed latency reaches 3/4 of the optimum after a few ticks.
  for (int i = 0; i < 30; ++i)
  {
    // Kept from before the tick, to check the first shrink against the values it began with. Ticks
    // before the smoothed latency gets there do not shrink the step and are passed over.
    const int32_t step = Tuning.Step();
    const uint32_t before = Dsl.GetMaxBandwidthToWAN();
    TestTick();
    if (Tuning.Step() < step)
    {
      EXPECT_EQ(Tuning.Step(), step - step / 4);
      // Near the optimum 4 is added in place of 32. A step of 12 would become 12 - 12 / 4 = 9 and
      // lift the limit by 13.
      EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), before + 4 + uint32_t(Tuning.Step()));
      return;
    }
  }
  FAIL() << "the step never shrank";
}

TEST_F(HybridAutotuningTest, TestsThatFindNothingEndPassive)
{
  struct TCase
  {
    const char* Name;
    // 0 leaves the capacity unknown, so it cannot end the test.
    uint32_t Capacity;
    std::function<void()> During;
    uint32_t Ticks;
    std::function<uint32_t()> Max;
    std::string Line;
  };
  // With a capacity of 600, steps of 32 to 40 bring 256 to 580 in nine ticks, and the tenth stops
  // at 600. With sending held at 300, the test gives up on tick 51 and falls back to the 300 the
  // link carried.
  const std::vector<TCase> cases = {
      {"latency high at once", 0, [this] { SetLatencies(300, 300); }, 1, [] { return 512u; },
       "Speedtest could not determine a suitable bandwidth. Passive Autotuning will be used."},
      {"the capacity is near", 600, [] {}, 10, [] { return 600u; },
       "Reached theoretical limit for WAN speed, stopping speedtest."},
      {"the link does not follow", 0, [this] { SetSending(300); }, 51, [] { return 300u; },
       "Speed increase does not result in more usable bandwidth. Aborting speedtest"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    THybridAutotuning fresh(Dsl, Environment);
    fresh.Reset();
    SetLatencies(20, 20);
    Connection.EffectiveCapacityToWAN = c.Capacity;
    fresh.Process(Connection);
    ASSERT_EQ(fresh.State(), THybridAutotuning::hsTesting);
    Capture.Clear();
    uint32_t ticks = 0;
    while (fresh.State() == THybridAutotuning::hsTesting && ticks < 200)
    {
      SetSending(Dsl.GetMaxBandwidthToWAN());
      // Has to come after SetSending, or the limit would overwrite the 300 of the last case, and
      // before Process, which reads the values.
      c.During();
      Advance(1);
      fresh.Process(Connection);
      ++ticks;
    }
    EXPECT_EQ(ticks, c.Ticks);
    EXPECT_EQ(fresh.State(), THybridAutotuning::hsPassive);
    EXPECT_FALSE(Dsl.GetSpeedTestRunning());
    EXPECT_EQ(Connection.PendingCommand, 24);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Max());
    EXPECT_TRUE(Capture.Contains(c.Line));
  }
}

TEST_F(HybridAutotuningTest, ATooSlowChannelForcesTestsUntilItReachesTheMinimum)
{
  Dsl.SetMinimizeAutotuningTraffic(true);
  Tuning.Reset(); // passive, 512
  Dsl.SetMinBandwidthToWAN(600);
  // This capacity becomes the limit once the test has reached the minimum.
  Connection.EffectiveCapacityToWAN = 5000;
  Process();
  // Below the minimum: too slow, and a forced test starts at once.
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
  EXPECT_TRUE(Logged("Forcing new Speedtest"));
  EXPECT_EQ(Tuning.ForcedInterval(), 2u);
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsTesting);
  TestTick(); // 512 + 32
  TestTick(); // 544 + 33 = 577
  TestTick(); // 577 + 34 = 611
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 611u);
  // 611 is already above 600, but the test ends on the following tick, before another step is
  // added.
  TestTick();
  EXPECT_TRUE(Logged("Speedtest reached required Bandwidth, stopping."));
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 5000u);
  EXPECT_EQ(Tuning.ForcedInterval(), 0u);
  EXPECT_EQ(Tuning.State(), THybridAutotuning::hsPassive);
  Advance(1);
  Process();
  EXPECT_EQ(Dsl.GetStatus(), csConnected);
}

TEST_F(HybridAutotuningTest, ALowerLinkReportScalesTheRate)
{
  Dsl.SetMinimizeAutotuningTraffic(true);
  Tuning.Reset();
  Tuning.SetLinkProfile(0, 1000); // nothing measured yet: only kept
  Dsl.SetMaxBandwidthToWAN(8000);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 8000u);
  // This passive tick stores 8000 in the profile, which gives later reports a rate to scale.
  Process();
  Tuning.SetLinkProfile(0, 1500);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 8000u);
  EXPECT_EQ(Tuning.Profile().LargestReported, 1500u);
  Tuning.SetLinkProfile(0, 500);
  // The report is set against the largest one so far: 8000 * 500 / 1500 = 2666.7, rounded to 2667.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 2667u);
  // Another profile knows nothing yet.
  Tuning.SetLinkProfile(1, 100);
  // Profile 1 holds no rate to scale, so the limit stays although 100 is lower than the last
  // report.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 2667u);
  EXPECT_EQ(Tuning.Profile().HighestMax, 0u);
}

TEST_F(HybridAutotuningTest, PassiveReductionsGoStraightToTheBestMeasuredRate)
{
  // A completed test measured about 2000.
  Process();
  // Raised by hand, so that one tick measures a rate near 2000 without the climb from 256.
  Dsl.SetMaxBandwidthToWAN(2000);
  TestTick();
  SetLatencies(300, 300);
  Advance(1);
  Process();
  Advance(1);
  Process(); // second completion not needed: settle, then passive
  ASSERT_EQ(Tuning.State(), THybridAutotuning::hsSettling);
  const double best = Tuning.BestMeasured();
  ASSERT_GT(best, 1900);
  // Passive with the queue backing up on a slow link.
  Dsl.SetMinimizeAutotuningTraffic(true);
  Tuning.Reset(); // passive; the best measured value stays
  // Set after Reset, which puts in a limit of its own.
  Dsl.SetMaxBandwidthToWAN(6000);
  SetFill(100);
  SetLatencies(20, 20);
  Connection.EffectiveCapacityToWAN = 6000;
  Process();
  // One tick takes 6000 straight down to the best rate. The value is rounded here, where the end
  // of a test cuts it to its whole part.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), uint32_t(std::lround(best)));
  // Below the minimum: half of it, too slow, no start over.
  Dsl.SetMinBandwidthToWAN(5000);
  // The best rate of about 2000 is now under the minimum of 5000, so the reduction goes to 5000 /
  // 2 = 2500 instead.
  Dsl.SetMaxBandwidthToWAN(6000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 2500u);
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
}

TEST_F(HybridAutotuningTest, AForcedTestWithoutAKnownCapacityKeepsTheRateThatReachedTheMinimum)
{
  Dsl.SetMinimizeAutotuningTraffic(true);
  Tuning.Reset();
  Dsl.SetMinBandwidthToWAN(600);
  Process();
  ASSERT_EQ(Tuning.State(), THybridAutotuning::hsTesting);
  for (int i = 0; i < 4; ++i)
    TestTick();
  EXPECT_TRUE(Logged("Speedtest reached required Bandwidth, stopping."));
  // 512 + 32 + 33 + 34 = 611 after three ticks. The fourth ends the test and, with no capacity to
  // go by, leaves that rate in place.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 611u);
}

} // namespace
} // namespace corvalin
