#include "bonding/rapidautotuning.h"

#include "tests/bonding/autotuningfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class RapidAutotuningTest : public ::testing::Test, public test::TAutotuningFixture
{
protected:
  RapidAutotuningTest()
  {
    Logging(true);
    Tuning.Reset();
  }
  void Process() { Tuning.Process(Connection); }
  // A link carrying its whole rate with room in the congestion window.
  void Busy(uint32_t Max, uint32_t Window)
  {
    Dsl.SetMaxBandwidthToWAN(Max);
    SetSending(Max);
    SetWindow(Window, Window);
    SetFill(0);
  }

  // The empty round trip of 20 ms seen, then a queue standing at 80 ms
  // while the channel uses its 16000 KBit/s and the link delivered 10000:
  // drained to 9000.
  void DrainAQueue()
  {
    SetLatencies(20, 20);
    Process();
    Busy(16000, 50000);
    Dsl.SocketFigures.DeliveredRate.store(10000);
    SetLatencies(80, 80);
    Process();
  }

  TRapidAutotuning Tuning{Dsl, Environment};
};

TEST_F(RapidAutotuningTest, StartsAtATenthOfTheReportedCapacity)
{
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
  EXPECT_TRUE(Tuning.InitialSpeedPending());
  // No report from the peer yet.
  Process();
  EXPECT_TRUE(Tuning.InitialSpeedPending());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);

  Connection.RemoteCapacityToWAN = 40000;
  Connection.EffectiveCapacityToWAN = 30000;
  Process();
  EXPECT_FALSE(Tuning.InitialSpeedPending());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 3000u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Initial speed is assumed to be 3000 KBit/s"});

  // Once per reset only.
  Dsl.SetMaxBandwidthToWAN(1000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 1000u);

  // A reconnect starts over.
  Tuning.Reset();
  EXPECT_TRUE(Tuning.InitialSpeedPending());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
  Connection.EffectiveCapacityToWAN = 4000; // a tenth is below the start value
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
}

TEST_F(RapidAutotuningTest, RaisesWhileTheRateIsUsedAndNothingLimitsIt)
{
  struct TCase
  {
    const char* Name;
    uint32_t Capacity;
    uint32_t Average, Latest;
    int32_t Fill;
    TCPULoadFigures Load;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"a fifth of the rate", 0, 20, 20, 0, {}, 12000},
      {"a fifth of the capacity, at most 5000", 100000, 20, 20, 0, {}, 15000},
      {"not beyond the capacity", 10500, 20, 20, 0, {}, 10500},
      {"at the capacity", 10000, 20, 20, 0, {}, 10000},
      {"queue fill 99", 0, 20, 20, 99, {}, 12000},
      {"queue full", 0, 20, 20, 100, {}, 10000},
      {"latency near the optimum creeps", 0, 230, 230, 0, {}, 10001},
      {"latest sample at the optimum", 0, 20, 250, 0, {}, 10000},
      {"CPU busy now", 0, 20, 20, 0, {96, 0}, 10000},
      {"CPU busy on average", 0, 20, 20, 0, {0, 71}, 10000},
      {"CPU load at the limits", 0, 20, 20, 0, {95, 70}, 12000},
      {"CPU busy with the daemon's own work", 0, 20, 20, 0, {96, 71, 50}, 10000},
      {"CPU busy with another program's work", 0, 20, 20, 0, {100, 95, 49}, 12000},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    // A link whose empty round trip is the case's latency: no queue stands
    // in it.
    Tuning.Reset();
    Connection.EffectiveCapacityToWAN = c.Capacity;
    Connection.RemoteCapacityToWAN = 0;
    Busy(10000, 50000);
    SetFill(c.Fill);
    SetLatencies(c.Average, c.Latest);
    Load = c.Load;
    Process();
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
    EXPECT_GE(Tuning.HighestSet(), c.Expected == 10000 ? 0u : c.Expected);
  }
}

// The rate grows by a fifth per step, so the smoothed sending rate lags a
// second behind every raise and the window's ten-second average far more:
// the last tick's sample shows the link busy, the instant window bounds it.
TEST_F(RapidAutotuningTest, TheLastSampleAndTheInstantWindowDecide)
{
  struct TCase
  {
    const char* Name;
    uint32_t Sending, Latest;
    uint32_t Instant, Smoothed;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"busy by the smoothed rate", 9500, 9500, 50000, 50000, 12000},
      {"busy by the last sample", 8000, 11500, 50000, 50000, 12000},
      {"busy by neither", 9000, 9400, 50000, 50000, 10000},
      {"the smoothed window lags", 10000, 10000, 50000, 5000, 12000},
      {"the instant window is the ceiling", 10000, 10000, 11000, 50000, 11000},
      {"the instant window is below", 10000, 10000, 9000, 50000, 10000},
      {"no window measured yet", 10000, 10000, 0, 0, 10000},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Dsl.SetMaxBandwidthToWAN(10000);
    SetFill(0);
    SetSending(c.Sending, c.Latest);
    SetWindow(c.Instant, c.Smoothed);
    Process();
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
  }
}

TEST_F(RapidAutotuningTest, ReachesALinkOfKnownCapacityInAFewSteps)
{
  Connection.RemoteCapacityToWAN = 50000;
  Connection.EffectiveCapacityToWAN = 50000;
  std::vector<uint32_t> rates;
  for (int tick = 0; tick < 12 && Dsl.GetMaxBandwidthToWAN() < 50000; ++tick)
  {
    Advance(1);
    Process();
    rates.push_back(Dsl.GetMaxBandwidthToWAN());
    // The traffic follows the new rate; the window allows plenty.
    Busy(Dsl.GetMaxBandwidthToWAN(), 200000);
  }
  EXPECT_EQ(rates,
            (std::vector<uint32_t>{5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000}));
}

TEST_F(RapidAutotuningTest, FollowsCongestionReportsWithQuickResponse)
{
  Dsl.GetFinetuning()->SetQuickCongestionResponse(true);
  Busy(10000, 10000); // the window allows no raise
  struct TStep
  {
    const char* Name;
    int32_t Report;
    uint32_t Capacity;
    uint32_t Max;
    int32_t Handled;
    const char* Line;
  };
  const TStep steps[] = {
      // The first report only sets the mark: 8000 div 4 is far below.
      {"first report", 8000, 0, 10000, 8000, nullptr},
      {"lower: limited at once", 6000, 0, 6000, 6000,
       "Congestion experienced, limiting speed to 6000 KBit/s"},
      {"same report again", 6000, 0, 6000, 6000, nullptr},
      {"higher: a quarter of the way back", 10000, 0, 7000, 10000,
       "Congestion ended, restoring speed to 7000 KBit/s"},
      {"lower again", 5000, 0, 5000, 5000, "Congestion experienced, limiting speed to 5000 KBit/s"},
      {"higher, beyond the capacity: half of it", 45000, 12000, 6000, 45000,
       "Congestion ended, setting speed to 6000 KBit/s"},
      {"lower again", 4000, 0, 4000, 4000, "Congestion experienced, limiting speed to 4000 KBit/s"},
      {"higher, beyond a small capacity: kept", 20000, 7000, 4000, 20000, nullptr},
  };
  for (const TStep& s : steps)
  {
    SCOPED_TRACE(s.Name);
    Capture.Clear();
    Connection.EffectiveCapacityToWAN = s.Capacity;
    const uint32_t before = Dsl.GetMaxBandwidthToWAN();
    Tuning.ReportCongestion(s.Report);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), before); // nothing before the next tick
    Process();
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), s.Max);
    EXPECT_EQ(Tuning.HandledCongestion(), s.Handled);
    if (s.Line)
      EXPECT_EQ(Lines(), std::vector<std::string>{s.Line});
    else
      EXPECT_TRUE(Lines().empty());
    Busy(Dsl.GetMaxBandwidthToWAN(), Dsl.GetMaxBandwidthToWAN());
  }
  EXPECT_TRUE(Tuning.CongestionSeen());
}

TEST_F(RapidAutotuningTest, WithoutQuickResponseReportsOnlyWaitForALowerOne)
{
  // Nothing was handled yet: a report is never below the mark of 0.
  Busy(10000, 10000);
  Tuning.ReportCongestion(6000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 10000u);
  EXPECT_EQ(Tuning.HandledCongestion(), 0);
  EXPECT_FALSE(Tuning.CongestionSeen());
}

TEST_F(RapidAutotuningTest, HighLatencyLowersWhileTheQueueBacksUp)
{
  Busy(10000, 50000);
  SetLatencies(300, 300);
  SetFill(60);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 9950u);
  EXPECT_TRUE(Tuning.CongestionSeen());

  // Below the minimum: half of it, too slow, and the classic tests take over.
  Dsl.SetMinBandwidthToWAN(9950);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4975u);
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
  SetLatencies(20, 20);
  Advance(10);
  Process();
  EXPECT_TRUE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Connection.PendingCommand, 23);
}

TEST_F(RapidAutotuningTest, AnOverloadedCPUNeverTakesAChannelBelow256)
{
  Load = {99, 99};
  struct TCase
  {
    uint32_t Max, Sending, Expected;
  } cases[] = {
      {10000, 12600, 9950}, {10000, 12500, 10000}, {257, 400, 256}, {256, 400, 256}, {200, 400, 200}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Max);
    Capture.Clear();
    Busy(c.Max, 50000);
    SetSending(c.Sending);
    Process();
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
    if (c.Expected != c.Max)
    {
      EXPECT_EQ(Lines(),
                std::vector<std::string>{"Due to very high CPU load the channel speed has been reduced to " +
                                         std::to_string(c.Expected) + " KBit/s"});
    }
  }
  // Many ticks later still 256.
  Dsl.SetMaxBandwidthToWAN(1000);
  for (int i = 0; i < 1000; ++i)
  {
    Busy(Dsl.GetMaxBandwidthToWAN(), 50000);
    SetSending(Dsl.GetMaxBandwidthToWAN() * 2);
    Process();
  }
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 256u);
}

TEST_F(RapidAutotuningTest, AfterCongestionTheStepsFollowTheHighestRateSet)
{
  Busy(10000, 50000);
  Process();
  ASSERT_EQ(Tuning.HighestSet(), 12000u);
  // Congestion seen through high latency; then the rate is set far higher
  // from outside: steps of a hundredth of the highest rate set.
  SetLatencies(300, 300);
  Process();
  ASSERT_TRUE(Tuning.CongestionSeen());
  SetLatencies(20, 20);
  Busy(20000, 50000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 20120u);
  EXPECT_EQ(Tuning.HighestSet(), 20120u);
  // Now the highest is the current rate: a fifth again.
  Busy(20120, 50000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 24144u);
}

// A queue standing in the link's router (the smoothed latency above the
// empty round trip by half of it, at least 20 ms) while the channel sends at
// least half its rate: down to nine tenths of the most the link delivered in
// a second lately, at most halving the rate, never raising it.
TEST_F(RapidAutotuningTest, AStandingQueueInTheLinkCutsToWhatTheLinkDelivered)
{
  struct TCase
  {
    const char* Name;
    uint32_t EmptyRoundTrip, Average;
    uint32_t Sending, Delivered;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {"the queue stands", 20, 41, 15000, 10000, 9000},
      {"within 20 ms of the empty round trip", 20, 40, 15000, 10000, 16000},
      {"within half the empty round trip", 60, 90, 15000, 10000, 16000},
      {"beyond half of it", 60, 91, 15000, 10000, 9000},
      {"the channel sends under half its rate", 20, 80, 7999, 7000, 16000},
      {"nothing delivered known", 20, 80, 15000, 0, 16000},
      {"at most half at once", 20, 80, 15000, 3000, 8000},
      {"the link delivers more than the rate", 20, 80, 15000, 20000, 16000},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TRapidAutotuning tuning{Dsl, Environment};
    tuning.Reset();
    // The empty link's round trip, seen before the traffic.
    Dsl.SocketFigures.DeliveredRate.store(0);
    SetLatencies(c.EmptyRoundTrip, c.EmptyRoundTrip);
    tuning.Process(Connection);
    ASSERT_EQ(tuning.EmptyRoundTrip(), c.EmptyRoundTrip);
    // A window that allows no raise, so that only the cut moves the rate.
    Dsl.SetMaxBandwidthToWAN(16000);
    SetSending(c.Sending);
    SetWindow(16000, 16000);
    Dsl.SocketFigures.DeliveredRate.store(c.Delivered);
    SetLatencies(c.Average, c.Average);
    tuning.Process(Connection);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Expected);
  }
}

TEST_F(RapidAutotuningTest, AStandingQueueCutsOncePerDeliveredFigureAndHoldsTheRaise)
{
  DrainAQueue();
  ASSERT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  EXPECT_TRUE(Logged("Queue standing in the link, lowering speed to 9000 KBit/s"));
  // A second in which the link was given less says nothing about it: the
  // best second of the last 10 to 20 s counts, and the fully used rate is
  // not raised while the queue stands.
  Busy(9000, 50000);
  Dsl.SocketFigures.DeliveredRate.store(8000);
  Advance(10);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  // The queue came more than halfway down after the drain: the channel's
  // own, still draining.
  Advance(100);
  SetLatencies(49, 49);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  EXPECT_FALSE(Tuning.ForeignQueue());
  // Once the better second is forgotten, the lower figure counts.
  Advance(100);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 7200u);
  // Drained: the raise goes on.
  Busy(7200, 50000);
  SetLatencies(30, 30);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 8640u);
}

// A queue that has not come halfway down to the empty round trip 3 s after
// a drain is another's: no more drains below what the link carried, and the
// rate may go an eighth above it, until the latency grows by a queue's worth
// beyond the other queue's (the channel's own on top).
TEST_F(RapidAutotuningTest, AQueueThatOutlastsADrainIsAnothers)
{
  DrainAQueue();
  ASSERT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  // Not yet judged: the raise waits.
  Busy(9000, 50000);
  Advance(29);
  SetLatencies(51, 51);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  // 3 s after the drain, not halfway down (51 ms of 80 against 20).
  Advance(1);
  Process();
  EXPECT_TRUE(Tuning.ForeignQueue());
  EXPECT_TRUE(Logged(
      "Latency still 51 ms 3 s after lowering the speed, keeping the speed near what the link delivered"));
  // Raised, but no further than the best second and an eighth.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 10800u);
  Busy(10800, 50000);
  Advance(1);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 11250u);
  // A rate set far above it from outside comes back down to what the link
  // carried, once per figure, and not below.
  Dsl.SocketFigures.DeliveredRate.store(0);
  Busy(30000, 50000);
  Advance(10);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 15000u);
  Busy(15000, 50000);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 15000u);
  Advance(10);
  Process();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 10000u);
  // The latency grows by a queue's worth (20 ms here) beyond the other
  // queue's: drains again.
  Busy(10000, 50000);
  SetLatencies(72, 72);
  Advance(10);
  Process();
  EXPECT_FALSE(Tuning.ForeignQueue());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 9000u);
  // No queue: the judgement is forgotten with it.
  SetLatencies(20, 20);
  Process();
  EXPECT_FALSE(Tuning.ForeignQueue());
}

// Channel histories, one second a step: the rate the channel was allowed
// and used, the delivered figure read at the second's end (it covers the
// second before; 10 is an idle channel's trickle) and the smoothed latency
// over an empty round trip of 20 ms.
// A ramp's latest second is what the link carried at the least, so the
// queue's first cut after ten quiet seconds does not go below it; every
// other cut, and any after a second in which the link delivered clearly less
// than the channel was allowed, goes to nine tenths of the best second,
// below the link.
TEST_F(RapidAutotuningTest, AQueueAfterARampIsFirstCutToTheRampsLatestSecond)
{
  struct TSecond
  {
    uint32_t Allowed, Delivered, Latency, Expected;
  };
  struct TCase
  {
    const char* Name;
    std::vector<TSecond> Seconds;
  };
  const TCase cases[] = {
      {"a ramp overshoots a 20 Mbit/s link",
       {{4000, 10, 20, 4000},
        {8000, 4000, 20, 8000},
        {16000, 8000, 20, 16000},
        {24000, 16000, 80, 16000},
        // Still standing a second later: below what the link delivered.
        {16000, 16000, 80, 14400}}},
      {"a second of a full link",
       {{16000, 10, 20, 16000}, {20000, 16000, 20, 20000}, {20000, 18000, 80, 16200}}},
      {"a slow link the ramp went past: the second cut goes below",
       {{2000, 10, 20, 2000},
        {4000, 2000, 20, 4000},
        {7000, 4000, 80, 4000},
        {4000, 4000, 80, 3600},
        {3600, 3600, 80, 3600}}},
      {"the link delivered under 95 % of a ramp's second",
       {{10000, 10, 20, 10000}, {16000, 9400, 20, 16000}, {20000, 12000, 80, 10800}}},
      {"no second before to compare with", {{20000, 16000, 80, 14400}}},
      // A link that was cut within the last ten seconds is one the rate
      // swings around, not a ramp's first overshoot: nine tenths again.
      {"a queue that drained and stands again",
       {{8000, 10, 20, 8000},
        {16000, 8000, 20, 16000},
        {24000, 16000, 80, 16000},
        {16000, 16000, 20, 16000},
        {24000, 18000, 20, 24000},
        {30000, 24000, 80, 21600}}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TRapidAutotuning tuning{Dsl, Environment};
    tuning.Reset();
    Dsl.SocketFigures.DeliveredRate.store(0);
    SetLatencies(20, 20);
    tuning.Process(Connection);
    int second = 0;
    for (const TSecond& s : c.Seconds)
    {
      SCOPED_TRACE(second++);
      // A window that allows no raise: only the cut moves the rate.
      Busy(s.Allowed, s.Allowed);
      Dsl.SocketFigures.DeliveredRate.store(s.Delivered);
      SetLatencies(s.Latency, s.Latency);
      Advance(10);
      tuning.Process(Connection);
      EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), s.Expected);
    }
  }
}

TEST(WindowedExtreme, TheLowestOrHighestSampleOfTheLastTwoWindows)
{
  TLatencyFloor floor;
  EXPECT_EQ(floor.Value(), 0u);
  floor.Add(0, 1000); // no measurement
  EXPECT_EQ(floor.Value(), 0u);
  floor.Add(40, 1001);
  floor.Add(0, 1002);
  floor.Add(90, 1100);
  EXPECT_EQ(floor.Value(), 40u);
  // A new window remembers the last one's lowest.
  floor.Add(60, 1300);
  EXPECT_EQ(floor.Value(), 40u);
  // The window before is forgotten: a longer route shows.
  floor.Add(70, 1600);
  EXPECT_EQ(floor.Value(), 60u);
  floor.Add(55, 1601);
  EXPECT_EQ(floor.Value(), 55u);
  floor.Reset();
  EXPECT_EQ(floor.Value(), 0u);

  // The same windows keeping the highest: a second of less traffic does
  // not lower the peak until its window is gone.
  TDeliveredPeak peak;
  peak.Add(10000, 0);
  peak.Add(6000, 50);
  EXPECT_EQ(peak.Value(), 10000u);
  peak.Add(7000, 100);
  EXPECT_EQ(peak.Value(), 10000u);
  peak.Add(6000, 200);
  EXPECT_EQ(peak.Value(), 7000u);
}

} // namespace
} // namespace corvalin
