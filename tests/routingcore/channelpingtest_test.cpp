/*
 * Checks what a channel's ping test decides, tick by tick: how long a test runs, and which status,
 * command to the peer and log line follow from its end, from the peer's progress or from a latency
 * beyond the limit. A test puts the channel into a status, sets its latency and bandwidth limits,
 * then calls the decision under a clock moved by hand. The rows of a table share one channel and
 * connection, so the loops set again what an earlier row may have changed.
 */
#include "routingcore/channelpingtest.h"

#include "appliance/tickcount.h"
#include "tests/routingcore/channelsidefixture.h"
#include "tests/support/capturelog.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class ChannelPingTestTest : public ::testing::Test, public test::TChannelSideFixture
{
protected:
  ChannelPingTestTest()
  {
    // Now's own initializer has already run when this body starts, so the tick stays 1000 and is
    // not reset to 0.
    SetTick(1000);
    // With both autotunings off the limits stay as a test sets them; the tests that need one
    // switch it on themselves.
    Dsl.SetMaxLatencyAutotuning(false);
    Dsl.SetBandwidthAutotuning(false);
  }
  // The counter is global to the process and would otherwise carry this test's tick into the next
  // one.
  ~ChannelPingTestTest() override { TickCount100ms.store(0); }

  // The status stamps its change with the process tick; both move together.
  void SetTick(uint32_t Tick)
  {
    Now = Tick;
    TickCount100ms.store(Tick);
  }
  // Usable is the number of channels that could be used instead: at 0 a channel that is too slow
  // may be taken for want of alternatives. The call gets the address of this parameter, so a
  // test's own value cannot change.
  void Decide(int32_t Usable = 0) { PingTest.Decide(*Connection, Now, &Usable); }
  // Runs one decision per tick until the status leaves From or Limit ticks
  // passed; the ticks it took.
  uint32_t TicksUntilChange(TChannelStatus From, uint32_t Limit, int32_t Usable = 0)
  {
    // Decides before it moves the clock, so a change at the first decision gives 0 and Now still
    // holds the tick of the change on return. Limit + 1 means that the status never changed.
    for (uint32_t t = 0; t <= Limit; ++t)
    {
      Decide(Usable);
      if (Dsl.GetStatus() != From)
        return t;
      SetTick(Now + 1);
    }
    return Limit + 1;
  }
  void StartWithLatency(uint32_t Sample)
  {
    // The sample has to be in place before the start, which restarts the average from it.
    Dsl.SetLatency(Sample);
    TChannelPingTest::Start(Dsl, *Connection, Now);
  }
  std::vector<std::string> Lines(const test::TCaptureLog& Log) const
  {
    std::vector<std::string> Out;
    // Status changes log lines of their own, which the tests check through GetStatus instead. The
    // prefix cut off below is 18 characters long.
    for (const auto& M : Log.Messages())
      if (M.rfind("[VPN] [hub] [dsl] ", 0) == 0 && M.find("Status changed") == std::string::npos)
        Out.push_back(M.substr(18));
    return Out;
  }

  // A fixed seed makes the drawn probe intervals the same in each run. It stands before PingTest,
  // which is constructed from it.
  TSeededRandom Random{7};
  TChannelPingTest PingTest{Random};
  uint32_t Now = 0;
};

TEST(ChannelPingTestLength, FollowsTheLatencyAverageWithinItsLimits)
{
  // Without autotuning 200 ms gives 6 ticks, 3 per 100 ms, held between 3 and 10: 400 ms would
  // give 12 and gets 10, and averages near or below zero still get 3. With autotuning the shortest
  // test here is 10 ticks and the longest 50.
  struct TCase
  {
    int32_t Average;
    bool Autotuning;
    uint32_t Ticks;
  } cases[] = {{40, true, 10}, {400, true, 50},  {100, true, 20}, {0, true, 10},
               {40, false, 3}, {400, false, 10}, {200, false, 6}, {-5, false, 3}};
  for (const TCase& c : cases)
    EXPECT_EQ(TChannelPingTest::TestLength(c.Average, c.Autotuning), c.Ticks)
        << c.Average << " " << c.Autotuning;
}

TEST_F(ChannelPingTestTest, StartTellsThePeerAndRestartsTheAverage)
{
  Dsl.SetStatus(csConnected);
  StartWithLatency(300);
  EXPECT_EQ(Dsl.GetStatus(), csConnectedPingTest);
  EXPECT_EQ(Dsl.GetPingTestStart(), Now);
  EXPECT_EQ(Dsl.GetLatencyEstimate().Mean, 300);
  EXPECT_EQ(Connection->PendingCommand, TChannelPingTest::CommandStarted);
}

// Each test ends after exactly its length in ticks, with the line the
// outcome names.
TEST_F(ChannelPingTestTest, TestEndsAfterItsLengthWithTheOutcome)
{
  struct TCase
  {
    const char* Name;
    bool RemoteTesting;
    uint32_t MaxBandwidth, MinBandwidth;
    // Only matters when the maximum bandwidth is below the minimum; equal values, as in the first
    // row, count as fast enough.
    int32_t Usable;
    TChannelStatus To;
    const char* Line;
  } cases[] = {
      {"fast", false, 1000, 1000, 1, csConnected,
       "Ping test ended, latency is 200ms, maximum allowed is 1000ms, using channel."},
      {"peer testing", true, 1000, 0, 0, csConnectedPingTestWait,
       "Ping test ended, latency is 200ms, maximum allowed is 1000ms. Waiting for remote."},
      {"slow, alone", false, 500, 1000, 0, csConnected,
       "Ping test ended, latency is 200ms, maximum allowed is 1000ms, minimum speed not reached, but no "
       "alternatives, using channel."},
      {"slow", false, 500, 1000, 2, csConnectedTooSlow,
       "Ping test ended, latency is 200ms, maximum allowed is 1000ms, but minimum required speed is not "
       "reached, not using channel."},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Dsl.SetRemotePingTestRunning(c.RemoteTesting);
    Dsl.SetMaxBandwidthToWAN(c.MaxBandwidth);
    Dsl.SetMinBandwidthToWAN(c.MinBandwidth);
    StartWithLatency(200);
    // The start left its own command here; clearing it shows that the one found afterwards came
    // from the end of the test.
    Connection->PendingCommand = 0;
    test::TCaptureLog log;
    // 200 ms without autotuning: 6 ticks.
    EXPECT_EQ(TicksUntilChange(csConnectedPingTest, 20, c.Usable), 6u);
    EXPECT_EQ(Dsl.GetStatus(), c.To);
    EXPECT_EQ(Dsl.GetPingTestLatency(), 200u);
    EXPECT_EQ(Connection->PendingCommand, TChannelPingTest::CommandEnded);
    EXPECT_EQ(Lines(log), std::vector<std::string>{c.Line});
    Dsl.SetStatus(csConnectedPingTest);
  }
}

TEST_F(ChannelPingTestTest, LatencyAutotuningSetsTheLimitsWhenTheTestEnds)
{
  Dsl.SetMaxLatencyAutotuning(true);
  StartWithLatency(40);
  test::TCaptureLog log;
  // 40 ms with autotuning takes 10 ticks, where the same latency without it would take 3.
  EXPECT_EQ(TicksUntilChange(csConnectedPingTest, 60), 10u);
  // 250 ms optimal x 10, then the optimal value from the estimate.
  EXPECT_EQ(Dsl.GetMaxLatency(), 2500u);
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "New maximum latency after autotuning is 2500ms");
  EXPECT_EQ(lines[1], "New optimal latency after autotuning is below " +
                          std::to_string(Dsl.GetOptimalLatencyBelow()) + "ms");
  // The outcome already names the new maximum, so the limits are tuned before the latency is
  // judged against them.
  EXPECT_EQ(lines[2], "Ping test ended, latency is 40ms, maximum allowed is 2500ms, using channel.");
}

TEST_F(ChannelPingTestTest, TooHighLatencyRepeatsTheTestWithAWarningEachTime)
{
  StartWithLatency(1500);
  Connection->PendingCommand = 0;
  test::TCaptureLog log;
  // 1500 ms: 45 ticks, capped to 10; the test restarts at every end.
  const uint32_t start = Now;
  // A repeated test never leaves its status, so TicksUntilChange cannot be used. The 31 decisions
  // at t = 0 to 30 meet ends at 10, 20 and 30, hence three warnings and a last start at start +
  // 30.
  for (uint32_t t = 0; t <= 30; ++t)
  {
    Decide();
    SetTick(Now + 1);
  }
  EXPECT_EQ(Dsl.GetStatus(), csConnectedPingTest);
  EXPECT_EQ(Dsl.GetPingTestStart(), start + 30);
  // The repeats are not announced to the peer again.
  EXPECT_EQ(Connection->PendingCommand, 0);
  const std::string warning =
      "Ping test ended, latency is 1500ms, but maximum allowed is 1000ms! Channel won't be used for now.";
  EXPECT_EQ(Lines(log), (std::vector<std::string>{warning, warning, warning}));
}

TEST_F(ChannelPingTestTest, APeerThatNeverFinishesIsWaitedForSixtySeconds)
{
  Dsl.SetStatus(csConnectedPingTestWait);
  // The peer's flag stays set throughout, so only the timeout can end the wait.
  Dsl.SetRemotePingTestRunning(true);
  const uint32_t since = Now;
  test::TCaptureLog log;
  // Sixty seconds are 600 ticks of 100 ms, and the wait has to be longer than that: begun at tick
  // 1000, it ends at 1601.
  EXPECT_EQ(TicksUntilChange(csConnectedPingTestWait, 700), 601u);
  EXPECT_EQ(Now, since + 601);
  EXPECT_EQ(Dsl.GetStatus(), csConnectedPingTest);
  EXPECT_EQ(Lines(log), std::vector<std::string>{"Stuck in test, restarting ping test"});
}

TEST_F(ChannelPingTestTest, PeerDoneUsesTheChannelAndSpreadsTheProbes)
{
  struct TCase
  {
    uint32_t MaxBandwidth, MinBandwidth;
    int32_t Usable;
    TChannelStatus To;
    const char* Line;
  } cases[] = {
      {100, 100, 3, csConnected, "Remote is done with pingtest, using channel."},
      {50, 100, 0, csConnected,
       "Remote is done with pingtest, minimum speed not reached, but no alternatives, using channel."},
      {50, 100, 1, csConnectedTooSlow,
       "Remote is done with pingtest, but minimum required speed is not reached, not using channel."},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Line);
    Dsl.SetStatus(csConnectedPingTestWait);
    Dsl.SetRemotePingTestRunning(false);
    Dsl.SetMaxBandwidthToWAN(c.MaxBandwidth);
    Dsl.SetMinBandwidthToWAN(c.MinBandwidth);
    Dsl.ResetLatencyAverage(400);
    test::TCaptureLog log;
    Decide(c.Usable);
    EXPECT_EQ(Dsl.GetStatus(), c.To);
    EXPECT_EQ(Lines(log), std::vector<std::string>{c.Line});
    // Between one and two averages; on the hub the next probe is due a
    // tenth of the average from now.
    EXPECT_GE(Dsl.GetProbeInterval(), 400u);
    EXPECT_LT(Dsl.GetProbeInterval(), 800u);
    // The last probe time is set back to suit the drawn interval: with 500 drawn at tick 1000 it
    // would be 540, making the next probe due at 1040.
    EXPECT_EQ(Dsl.GetLastProbeTime() + Dsl.GetProbeInterval(), Now + 40);
  }
}

TEST_F(ChannelPingTestTest, ConnectedChannelsFollowThePeersTest)
{
  for (TChannelStatus from : {csConnected, csConnectedTooSlow, csConnectedStalled})
  {
    Dsl.SetStatus(from);
    Dsl.SetRemotePingTestRunning(true);
    // Otherwise the command left by the previous status would satisfy the check below.
    Connection->PendingCommand = 0;
    test::TCaptureLog log;
    Decide();
    EXPECT_EQ(Dsl.GetStatus(), csConnectedPingTest);
    EXPECT_EQ(Connection->PendingCommand, TChannelPingTest::CommandStarted);
    EXPECT_EQ(Lines(log), std::vector<std::string>{"Remote is doing pingtest, doing one, too."});
  }
}

TEST_F(ChannelPingTestTest, StallsAboveTheLimitAndHalvesTheBandwidth)
{
  struct TCase
  {
    int32_t Average;
    bool BandwidthAutotuning;
    uint32_t MaxBandwidth;
    TChannelStatus To;
    // Halving turns 200 into 100, but 80 ends at 48 and not at 40. Without bandwidth autotuning a
    // stall leaves the value alone.
    uint32_t NewMaxBandwidth;
  } cases[] = {
      {1000, true, 200, csConnected, 200}, // equal to the limit: still fine
      {1001, true, 200, csConnectedStalled, 100},
      {1500, true, 80, csConnectedStalled, 48},
      {1500, false, 80, csConnectedStalled, 80},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Average);
    // The row before may have left the channel stalled, which is decided by other rules.
    Dsl.SetStatus(csConnected);
    Dsl.SetBandwidthAutotuning(c.BandwidthAutotuning);
    Dsl.SetMaxBandwidthToWAN(c.MaxBandwidth);
    Dsl.ResetLatencyAverage(c.Average);
    test::TCaptureLog log;
    Decide();
    EXPECT_EQ(Dsl.GetStatus(), c.To);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.NewMaxBandwidth);
    if (c.To == csConnectedStalled)
    {
      EXPECT_EQ(Lines(log), std::vector<std::string>{"Average latency is " + std::to_string(c.Average) +
                                                     "ms, maximum allowed is 1000ms, channel stalled."});
    }
  }
}

TEST_F(ChannelPingTestTest, StalledChannelComesBackBelowTheLimit)
{
  // Below the limit, latency autotuning asks for a new ping test first; without it the bandwidth
  // decides at once. The last row stays too slow although no other channel is usable, unlike at
  // the end of a ping test.
  struct TCase
  {
    int32_t Average;
    bool LatencyAutotuning;
    uint32_t MaxBandwidth, MinBandwidth;
    TChannelStatus To;
    const char* Line;
  } cases[] = {
      {1000, false, 100, 0, csConnectedStalled, nullptr}, // equal to the limit: still stalled
      {999, true, 100, 0, csConnectedPingTest,
       "Latency dropped to 90ms, maximum allowed is 1000ms, starting ping test"},
      {999, false, 100, 100, csConnected,
       "Latency dropped to 90ms, maximum allowed is 1000ms, channel can be used again"},
      {999, false, 50, 100, csConnectedTooSlow,
       "Latency dropped to 90ms, maximum allowed is 1000ms, but minimum required speed of 100 KBit/s is not "
       "reached, not using channel."},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Average);
    Dsl.SetStatus(csConnectedStalled);
    Dsl.SetMaxLatencyAutotuning(c.LatencyAutotuning);
    Dsl.SetMaxBandwidthToWAN(c.MaxBandwidth);
    Dsl.SetMinBandwidthToWAN(c.MinBandwidth);
    Dsl.SetLatency(90);
    // The average, set last so that it is exactly the row's, is what gets compared with the limit;
    // the log line names the latest sample, 90 ms.
    Dsl.ResetLatencyAverage(c.Average);
    test::TCaptureLog log;
    Decide();
    EXPECT_EQ(Dsl.GetStatus(), c.To);
    if (c.Line != nullptr)
    {
      EXPECT_EQ(Lines(log), std::vector<std::string>{c.Line});
    }
    else
      EXPECT_TRUE(Lines(log).empty());
  }
}

} // namespace
} // namespace corvalin
