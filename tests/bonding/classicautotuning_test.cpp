/*
 * Checks the speed tests by which TClassicAutotuning finds a channel's sending rate. A test starts
 * once the probe interval has passed, raises the rate by a trial increment and has filler sent
 * beside the data. It ends by keeping what the link carried or by going back to the earlier rate.
 * The cases move the clock by hand and call Process after it, set on Connection and Dsl what the
 * link does, and read back the rate, the interval and the pending command that the tuning leaves
 * there.
 */
#include "bonding/classicautotuning.h"

#include "tests/bonding/autotuningfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class ClassicAutotuningTest : public ::testing::Test, public test::TAutotuningFixture
{
protected:
  // Tuning is already built by its member initializer when this body runs, so Reset is needed for
  // the start value of 4000 to take hold.
  ClassicAutotuningTest()
  {
    Dsl.GetFinetuning()->SetSpeedtestStartValue(4000);
    Logging(true);
    Tuning->Reset();
  }

  void Process() { Tuning->Process(Connection); }
  // Moves to the tick the next test is due and processes it.
  void ProcessWhenDue()
  {
    // The clock moves only if the test is still ahead; for an overdue one the unsigned difference
    // would wrap to a huge step.
    const uint32_t due = Dsl.GetLastProbeTime() + Dsl.GetProbeInterval();
    if (due > Now())
      Advance(due - Now());
    Process();
  }
  // One tick after another until the test is over; the ticks it took.
  uint32_t RunToEnd(const std::function<void()>& EachTick = {})
  {
    // The longest test in these cases takes 101 ticks, so 200 leaves room. A result of 0 means the
    // test did not end, and no row expects that.
    for (uint32_t t = 1; t <= 200; ++t)
    {
      Advance(1);
      // Runs after the clock has moved and before Process, so what it sets counts for this same
      // tick.
      if (EachTick)
        EachTick();
      Process();
      if (!Dsl.GetSpeedTestRunning())
        return t;
    }
    return 0;
  }

  // A fresh object: what a new channel gets.
  void Fresh()
  {
    // The rate, interval and last probe time live in Dsl and outlast the replaced object; Reset
    // puts them back to their start.
    Tuning = std::make_unique<TClassicAutotuning>(Dsl, Environment);
    Tuning->Reset();
  }

  // Dsl and Environment belong to a base class and so exist before this member is built from them.
  std::unique_ptr<TClassicAutotuning> Tuning = std::make_unique<TClassicAutotuning>(Dsl, Environment);
};

TEST_F(ClassicAutotuningTest, CreationAndResetStartAtTheStartValue)
{
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4000u);
  EXPECT_EQ(Dsl.GetProbeInterval(), 10u);
  EXPECT_EQ(Dsl.GetLastProbeTime(), Now());
  EXPECT_TRUE(Tuning->FirstTest());

  // Without autotuning the configured rate stays.
  Dsl.SetBandwidthAutotuning(false);
  // Neither the constructor nor Reset may replace this rate with the start value of 4000.
  Dsl.SetMaxBandwidthToWAN(7000);
  TClassicAutotuning Fixed(Dsl, Environment);
  Fixed.Reset();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 7000u);
}

// Every test starts at 4000 KBit/s trying +100 (the first test's half of the
// rate, at most 100); then the channel's figures change as the case says.
TEST_F(ClassicAutotuningTest, ASpeedTestEndsByWhatTheLinkCarried)
{
  struct TCase
  {
    const char* Name;
    uint32_t Sending;
    // An average of 300 ends the test on its first tick. A latest sample of 250 with a low average
    // lets it run for 21 ticks and then costs it the increase.
    uint32_t Average, Latest;
    bool Quick;
    // With the quick response on, a window of 4050 fails a test that carried the full 4100, while
    // a window of 0 is ignored.
    uint32_t Window;
    uint32_t Ticks; // until the test is over
    uint32_t Max;
    uint32_t LastIncrease;
    uint32_t Interval;
    std::vector<std::string> Lines; // after the start line
  };
  // A gain leaves the interval at 10; without one the rate returns to 4000 and the interval grows
  // fourfold to 40. Reaching the target ends the test after 21 ticks, missing it only after 101. A
  // partial gain keeps the rate carried, 4050, rather than the target.
  const std::vector<TCase> cases = {
      {"reached",
       4100,
       20,
       20,
       false,
       0,
       21,
       4100,
       100,
       10,
       {"Speedtest done, increased from 4000 KBit/s by 100 KBit/s to 4100 KBit/s"}},
      {"partly",
       4050,
       20,
       20,
       false,
       0,
       101,
       4050,
       50,
       10,
       {"Speedtest done, didn't reach target speed of 4100 KBit/s but 4050 KBit/s",
        "Speedtest done, increased from 4000 KBit/s by 50 KBit/s to 4050 KBit/s"}},
      {"no more",
       4000,
       20,
       20,
       false,
       0,
       101,
       4000,
       0,
       40,
       {"Speedtest done, didn't reach target speed of 4100 KBit/s but 4000 KBit/s",
        "Speedtest done, no increase from 4000 KBit/s"}},
      {"less",
       3900,
       20,
       20,
       false,
       0,
       101,
       4000,
       0,
       40,
       {"Speedtest done, didn't reach even previous speed of 4000 KBit/s but only 3900 KBit/s",
        "Reverting from 4100 KBit/s to pre-test 4000 KBit/s"}},
      {"latency rises",
       4100,
       300,
       300,
       false,
       0,
       1,
       4000,
       0,
       40,
       {"Aborting speedtest as latency is too high - optimal is 250 ms, current average is 300 ms",
        "Reverting from 4100 KBit/s to pre-test 4000 KBit/s"}},
      {"latest sample at the optimum",
       4100,
       20,
       250,
       false,
       0,
       21,
       4000,
       0,
       40,
       {"Reverting from 4100 KBit/s to pre-test 4000 KBit/s"}},
      {"congestion",
       4100,
       20,
       20,
       true,
       4050,
       21,
       4000,
       0,
       40,
       {"Experiencing congestion, aborting speedtest.",
        "Reverting from 4100 KBit/s to pre-test 4000 KBit/s"}},
      {"no window yet",
       4100,
       20,
       20,
       true,
       0,
       21,
       4100,
       100,
       10,
       {"Speedtest done, increased from 4000 KBit/s by 100 KBit/s to 4100 KBit/s"}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Fresh();
    SetLatencies(20, 20);
    SetSending(0);
    // The row before leaves 24 here, so clearing it ties the 23 expected below to this start.
    Connection.PendingCommand = 0;
    Capture.Clear();
    ProcessWhenDue();
    ASSERT_TRUE(Dsl.GetSpeedTestRunning());
    EXPECT_EQ(Connection.PendingCommand, 23);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4100u);
    EXPECT_EQ(Tuning->PreTestSpeed(), 4000u);
    const uint32_t started = Now();

    // These figures change only once the test is running, as an average of 300 ms beforehand would
    // have kept it from starting.
    Dsl.GetFinetuning()->SetQuickCongestionResponse(c.Quick);
    SetWindow(c.Window, c.Window);
    SetSending(c.Sending);
    SetLatencies(c.Average, c.Latest);
    Capture.Clear();
    EXPECT_EQ(RunToEnd(), c.Ticks);
    EXPECT_EQ(Connection.PendingCommand, 24);
    EXPECT_EQ(Connection.FillerBytesOwed, 0u);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Max);
    EXPECT_EQ(Tuning->LastIncrease(), c.LastIncrease);
    EXPECT_EQ(Dsl.GetProbeInterval(), c.Interval);
    // The wait for the next test counts from the end of this one, not from its start.
    EXPECT_EQ(Dsl.GetLastProbeTime(), started + c.Ticks);
    EXPECT_EQ(Lines(), c.Lines);
  }
}

TEST_F(ClassicAutotuningTest, TheNextIncrementDoublesTheLastIncrease)
{
  ProcessWhenDue();
  EXPECT_TRUE(Logged("Starting speedtest at 4000 KBit/s, trying an increase of 100 KBit/s"));
  EXPECT_FALSE(Tuning->FirstTest());
  SetSending(4100);
  RunToEnd();
  ASSERT_EQ(Dsl.GetMaxBandwidthToWAN(), 4100u);
  ProcessWhenDue();
  EXPECT_TRUE(Logged("Starting speedtest at 4100 KBit/s, trying an increase of 200 KBit/s"));
  // Twice the 100 just gained is tried, 4100 + 200; the limit of 100 does not hold back a doubled
  // increase.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4300u);
}

TEST_F(ClassicAutotuningTest, LaterTestsWithoutAnIncreaseTryASmallShare)
{
  // First test: no increase; the next ones take a twentieth, or a fifth
  // when autotuning traffic is kept low.
  ProcessWhenDue();
  // Carrying 4000 of 4100 is no gain, so there is no increase to double and the next test falls
  // back to the small share.
  SetSending(4000);
  RunToEnd();
  ASSERT_EQ(Tuning->LastIncrease(), 0u);
  ProcessWhenDue();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4100u); // 4000 / 20 = 200, at most 100
  SetSending(4000);
  RunToEnd();

  // At 4000 a twentieth is still cut to 100. At 400 the later shares stay below that limit and can
  // be told apart, 20 against 80.
  Dsl.GetFinetuning()->SetSpeedtestStartValue(400);
  Tuning->Reset();
  ProcessWhenDue(); // first: 400 / 2 = 200, at most 100
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 500u);
  SetSending(400);
  RunToEnd();
  ProcessWhenDue();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 420u); // 400 / 20
  SetSending(400);
  RunToEnd();
  Dsl.SetMinimizeAutotuningTraffic(true);
  // While traffic is kept low a test does not start on little data, so the channel is shown
  // sending its full 400.
  SetSending(400);
  ProcessWhenDue();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 480u); // 400 / 5
}

TEST_F(ClassicAutotuningTest, TheLinkCapacityCapsTheTest)
{
  struct TCase
  {
    uint32_t Capacity;
    bool Started;
    uint32_t Max;
  } cases[] = {{4050, true, 4050}, {4000, false, 4000}, {3000, false, 3000}, {9000, true, 4100}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Capacity);
    // Each row begins again at 4000 with a first test of +100. A capacity of 4050 cuts that to 50,
    // 4000 leaves nothing to try, and 3000 lowers the rate itself without a test.
    Tuning->Reset();
    Connection.EffectiveCapacityToWAN = c.Capacity;
    ProcessWhenDue();
    EXPECT_EQ(Dsl.GetSpeedTestRunning(), c.Started);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Max);
    if (c.Started)
    {
      // Carrying the full tested rate ends the test, so none is running when the next row resets.
      SetSending(c.Max);
      RunToEnd();
    }
  }
}

TEST_F(ClassicAutotuningTest, NoTestStartsWhileSomethingSpeaksAgainstIt)
{
  struct TCase
  {
    const char* Name;
    std::function<void()> Setup;
  };
  const std::vector<TCase> cases = {
      {"peer in a ping test", [this] { Dsl.SetRemotePingTestRunning(true); }},
      {"peer in a speed test", [this] { Dsl.SetRemoteSpeedTestRunning(true); }},
      {"latency at the optimum", [this] { SetLatencies(250, 20); }},
      {"little traffic while it should be kept low",
       [this]
       {
         // Both settings matter: without the option a test starts even with nothing being sent.
         Dsl.SetMinimizeAutotuningTraffic(true);
         SetSending(999);
       }},
      {"stalled", [this] { Dsl.SetStatus(csConnectedStalled); }},
      {"in a ping test", [this] { Dsl.SetStatus(csConnectedPingTest); }},
      {"autotuning off", [this] { Dsl.SetBandwidthAutotuning(false); }},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Tuning->Reset();
    c.Setup();
    ProcessWhenDue();
    EXPECT_FALSE(Dsl.GetSpeedTestRunning());
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4000u);
    // Undoing the setups leaves the next row with only its own reason against a test.
    Dsl.SetRemotePingTestRunning(false);
    Dsl.SetRemoteSpeedTestRunning(false);
    Dsl.SetMinimizeAutotuningTraffic(false);
    Dsl.SetBandwidthAutotuning(true);
    Dsl.SetStatus(csConnected);
    SetLatencies(20, 20);
    SetSending(0);
  }
  // Not due yet: one tick early.
  Tuning->Reset();
  // Reset counts the interval of 10 from the current tick, so nine ticks are too early and the
  // tenth is due.
  Advance(9);
  Process();
  EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  Advance(1);
  Process();
  EXPECT_TRUE(Dsl.GetSpeedTestRunning());
}

TEST_F(ClassicAutotuningTest, FailedTestsStretchTheIntervalToItsLimit)
{
  for (TChannelStatus status : {csConnected, csConnectedTooSlow})
  {
    SCOPED_TRACE(status);
    Tuning->Reset();
    Dsl.SetStatus(status);
    uint32_t expected = 10;
    // Eight rounds reach either limit: 40, 160, 640, 2560, 10240, then 36000 instead of 40960. For
    // a channel that is too slow, 3000 takes the place of 10240 in the fifth round.
    for (int i = 0; i < 8; ++i)
    {
      ProcessWhenDue();
      ASSERT_TRUE(Dsl.GetSpeedTestRunning());
      SetSending(3000);
      RunToEnd();
      expected = std::min<uint32_t>(expected * 4, status == csConnectedTooSlow ? 3000 : 36000);
      EXPECT_EQ(Dsl.GetProbeInterval(), expected);
      EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4000u);
    }
  }
}

TEST_F(ClassicAutotuningTest, TheFillerMakesUpWhatTheDataLeavesOfTheTestedRate)
{
  ProcessWhenDue(); // 4100 KBit/s: 51250 bytes a tick, 54453 with the spare
  // The starting tick owes no filler; the account begins with the next one.
  EXPECT_EQ(Connection.FillerBytesOwed, 0u);
  Connection.BytesSentThisTick = 20000;
  Advance(1);
  Process();
  // No filler was owed before, so all 20000 bytes count as data and 34453 are left to fill.
  EXPECT_EQ(Connection.FillerBytesOwed, 54453u - 20000u);
  // The routing core sent all but 1000 bytes of filler and 10000 of data.
  const uint32_t sentFiller = Connection.FillerBytesOwed - 1000;
  Connection.FillerBytesOwed = 1000;
  // The tick's count covers data and filler together. The filler sent, 34453 - 1000 = 33453, has
  // to come off the 43453 again to find the 10000 bytes of data.
  Connection.BytesSentThisTick = int32_t(10000 + sentFiller);
  Advance(1);
  Process();
  EXPECT_EQ(Connection.FillerBytesOwed, 54453u - 10000u + 1000u);
  // A link that takes nothing does not pile up a debt.
  Connection.BytesSentThisTick = 0;
  Advance(1);
  Process();
  // Of the 45453 bytes still owed, only 2854 are carried into this tick.
  EXPECT_EQ(Connection.FillerBytesOwed, 54453u + 2854u);
}

TEST_F(ClassicAutotuningTest, TheMinimumSpeedDecidesWhetherTheChannelIsUsed)
{
  // Too slow, lifted by a test that reaches the minimum.
  Dsl.SetMinBandwidthToWAN(4100);
  Dsl.SetStatus(csConnectedTooSlow);
  ProcessWhenDue();
  // The test aims at exactly the minimum, 4000 + 100, and meeting it is enough.
  SetSending(4100);
  RunToEnd();
  EXPECT_EQ(Dsl.GetStatus(), csConnected);
  EXPECT_TRUE(Logged("Minimum required speed of 4100 KBit/s is reached, using channel."));

  // Connected, and a test that ends below the minimum.
  Dsl.SetMinBandwidthToWAN(4250);
  // The last gain of 100 is doubled, so this test aims at 4300; the 4150 it carries is a gain, yet
  // below 4250.
  ProcessWhenDue();
  SetSending(4150);
  RunToEnd();
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
  EXPECT_TRUE(Logged("Minimum required speed of 4250 KBit/s is not reached, not using channel."));

  // The warning shows without LogSpeedtests; the line of the way back not.
  Logging(false);
  // Lines from the tests above would upset the exact comparison at the end.
  Capture.Clear();
  Dsl.SetStatus(csConnected);
  Dsl.SetMinBandwidthToWAN(9000);
  ProcessWhenDue();
  // The latency rises only after the start, since a test does not begin at such a value. The abort
  // then leaves the rate below 9000, and its own log lines are held back.
  SetLatencies(400, 400);
  RunToEnd();
  EXPECT_EQ(Dsl.GetStatus(), csConnectedTooSlow);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "Minimum required speed of 9000 KBit/s is not reached, not using channel."});
}

TEST_F(ClassicAutotuningTest, SwitchingAutotuningOffEndsARunningTest)
{
  ProcessWhenDue();
  ASSERT_TRUE(Dsl.GetSpeedTestRunning());
  Dsl.SetBandwidthAutotuning(false);
  Advance(1);
  // Process still has to deal with a test that is under way: the 4100 on trial is dropped for the
  // earlier 4000, just as after a failed test.
  Process();
  EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Connection.PendingCommand, 24);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 4000u);
}

} // namespace
} // namespace corvalin
