/*
 * Drives a tuner that searches for the best WAN rate by trial and checks the limit it sets, its
 * state and its record of speeds that worked or failed. A start raises the limit by an increment;
 * the end of the test either keeps the new limit or goes back to the old one. The outcome is
 * booked on the node of the target speed, and later starts consult these nodes to choose their
 * target. The tests move time with Advance and then call Process, which acts on the new tick.
 * Channel, connection and environment belong to the fixture, so tuners built in the same test
 * share them.
 */
#include "bonding/heuristicautotuning.h"

#include "tests/bonding/autotuningfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvalin
{
namespace
{

class HeuristicAutotuningTest : public ::testing::Test, public test::TAutotuningFixture
{
protected:
  HeuristicAutotuningTest()
  {
    Logging(true);
    // Reset puts the limit at 512, the rate the expectations below start from.
    Tuning.Reset();
  }
  void Process() { Tuning.Process(Connection); }
  // Ticks until the running test is over; the ticks it took.
  uint32_t RunToEnd()
  {
    // Advances before processing and counts from 1, so a test that ends on its first tick gives 1.
    // That leaves 0 for a test still running after 200 ticks. Success and failure are not told
    // apart here.
    for (uint32_t t = 1; t <= 200; ++t)
    {
      Advance(1);
      Process();
      if (Tuning.State() != THeuristicAutotuning::hsTesting)
        return t;
    }
    return 0;
  }
  // Records Successes and Failures at Speed.
  void Record(uint32_t Speed, uint32_t Successes, uint32_t Failures)
  {
    // Makes the node for Speed current. The calls below take no speed and book on the current
    // node, so this has to come first.
    Tuning.Results().FindOrInsert(Speed);
    for (uint32_t i = 0; i < Failures; ++i)
      Tuning.Results().RecordFailure(Now());
    for (uint32_t i = 0; i < Successes; ++i)
    {
      // Read before the call, because booking a success may change the failure count. With 1
      // success and 3 failures asked for, the node still has its 3 at the end.
      const uint32_t failures = Tuning.Results().Node(Tuning.Results().Current()).Failures;
      Tuning.Results().RecordSuccess(Now());
      // Keep the failures the case asks for.
      auto& node =
          const_cast<TTuningResultContainer::TNode&>(Tuning.Results().Node(Tuning.Results().Current()));
      node.Failures = failures;
    }
  }

  // Constructed after the fixture base, so the Dsl and Environment handed to it already exist.
  THeuristicAutotuning Tuning{Dsl, Environment};
};

TEST_F(HeuristicAutotuningTest, ATestThatSucceedsIsRecordedAndTheNextOneComesSoon)
{
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
  EXPECT_EQ(Tuning.TestInterval(), 3u);
  Process(); // the first test starts at once
  ASSERT_EQ(Tuning.State(), THeuristicAutotuning::hsTesting);
  EXPECT_EQ(Connection.PendingCommand, 23);
  // The first increment is half the rate but at most 100: 512 + 100 = 612.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 612u);
  EXPECT_TRUE(Logged("Starting speedtest at 512 KBit/s, trying an increase of 100 KBit/s"));
  // The link carries the raised limit in full, which lets this test succeed.
  SetSending(612);
  EXPECT_EQ(RunToEnd(), 21u);
  EXPECT_EQ(Connection.PendingCommand, 24);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 612u);
  EXPECT_TRUE(Logged("Speedtest done, increased from 512 KBit/s by 100 KBit/s to 612 KBit/s"));
  EXPECT_EQ(Tuning.TestInterval(), 4u); // the first good test after a reset
  const auto& node = Tuning.Results().Node(Tuning.Results().Current());
  // The target 612 is booked on the node for 610, so a node stands for a rounded speed and not for
  // the exact limit.
  EXPECT_EQ(node.Speed, 610u);
  EXPECT_EQ(node.Successes, 1u);

  // Four ticks on, twice the last increase.
  Advance(3);
  Process();
  EXPECT_EQ(Tuning.State(), THeuristicAutotuning::hsWaiting);
  Advance(1);
  Process();
  EXPECT_EQ(Tuning.State(), THeuristicAutotuning::hsTesting);
  // The last increase of 100 is doubled: 612 + 200 = 812.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 812u);
}

TEST_F(HeuristicAutotuningTest, ATestThatFailsIsRecordedAgainstItsTarget)
{
  struct TCase
  {
    const char* Name;
    // Called once the test is running, so the disturbance meets a running test and not the
    // conditions at its start.
    std::function<void()> During;
    uint32_t Ticks;
    THeuristicAutotuning::TState State;
    uint32_t Failures;
  };
  const std::vector<TCase> cases = {
      {"latency rises", [this] { SetLatencies(300, 300); }, 1, THeuristicAutotuning::hsBlocked, 1},
      {"below the old speed", [this] { SetSending(400); }, 101, THeuristicAutotuning::hsWaiting, 1},
      {"congestion",
       [this]
       {
         Dsl.GetFinetuning()->SetQuickCongestionResponse(true);
         SetWindow(600, 600);
       },
       2, THeuristicAutotuning::hsWaiting, 2}, // waiting from the tick after
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    // A new tuner for each case starts with no failures on the target, so the count checked below
    // comes from this case alone.
    THeuristicAutotuning fresh(Dsl, Environment);
    fresh.Reset();
    SetLatencies(20, 20);
    SetSending(0);
    SetWindow(0, 0);
    // The channel outlives the case, so what an earlier case changed is put back before the next
    // test starts.
    Dsl.GetFinetuning()->SetQuickCongestionResponse(false);
    fresh.Process(Connection);
    ASSERT_EQ(fresh.State(), THeuristicAutotuning::hsTesting);
    c.During();
    uint32_t ticks = 0;
    // The bound turns a test that never ends into a wrong tick count instead of a hang.
    while (fresh.State() == THeuristicAutotuning::hsTesting && ticks < 200)
    {
      Advance(1);
      fresh.Process(Connection);
      ++ticks;
    }
    EXPECT_EQ(ticks, c.Ticks);
    EXPECT_EQ(fresh.State(), c.State);
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
    EXPECT_EQ(Connection.PendingCommand, 24);
    EXPECT_FALSE(Dsl.GetSpeedTestRunning());
    const auto& node = fresh.Results().Node(fresh.Results().Current());
    // The failure belongs to the target, 610 for 612, and not to the 512 the limit goes back to.
    EXPECT_EQ(node.Speed, 610u);
    EXPECT_EQ(node.Failures, c.Failures);
    EXPECT_TRUE(Logged("Reverting from 612 KBit/s to pre-test 512 KBit/s"));
  }
}

TEST_F(HeuristicAutotuningTest, AnIncrementTooSmallForTheRateStartsNoTest)
{
  Dsl.SetMaxBandwidthToWAN(3000);
  Tuning.SetLastIncrease(1); // an increment of 2
  const uint32_t interval = Tuning.TestInterval();
  // Called directly, so the interval need not run out first.
  Tuning.StartTest(Connection);
  EXPECT_EQ(Tuning.Increment(), 2u);
  EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 3000u);
  // The refused start makes the wait four times as long and puts the last increase back to 100.
  // The next attempt then plans 2 * 100 instead of another tiny step.
  EXPECT_EQ(Tuning.TestInterval(), interval * 4);
  EXPECT_EQ(Tuning.LastIncrease(), 100u);
}

TEST_F(HeuristicAutotuningTest, TheRecordSteersTheTarget)
{
  // Every case plans 1000 + 100 (a first test: half the rate, at most 100).
  struct TCase
  {
    const char* Name;
    std::vector<std::vector<uint32_t>> Record; // speed, successes, failures
    uint32_t Current;                          // node current before the start; 0: the last recorded
    uint32_t Max;
  };
  // Halfway is the mean of the two speeds: (1000 + 1100) / 2 = 1050 and (1100 + 1300) / 2 = 1200.
  // Between 1100 and 1105 there is too little room to split, so the plan of 1100 stands.
  const std::vector<TCase> cases = {
      {"untested target below a good speed: up to it", {{1200, 2, 0}}, 0, 1200},
      {"untested target below a failing speed: as planned", {{1200, 0, 2}}, 0, 1100},
      {"mostly failing target: halfway from the speed below", {{1000, 1, 0}, {1100, 1, 3}}, 1000, 1050},
      {"failing target retested as planned", {{1000, 2, 0}, {1100, 1, 2}}, 1100, 1100},
      {"good target, better above: up to it", {{1100, 2, 0}, {1300, 3, 1}}, 0, 1300},
      {"good target, failing above: halfway", {{1100, 2, 0}, {1300, 1, 3}}, 0, 1200},
      {"good target, failing just above: as planned", {{1100, 2, 0}, {1105, 1, 3}}, 0, 1100},
      {"good target, untested above, good beyond: up to that",
       {{1100, 2, 0}, {1200, 0, 0}, {1400, 2, 1}},
       0,
       1400},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Tuning.Results().Clear();
    Tuning.Reset();
    // Has to follow Reset, which sets a limit of its own.
    Dsl.SetMaxBandwidthToWAN(1000);
    for (const auto& r : c.Record)
      Record(r[0], r[1], r[2]);
    // The speeds named here already have nodes, so this just picks which of them is current.
    if (c.Current != 0)
      Tuning.Results().FindOrInsert(c.Current);
    Tuning.StartTest(Connection);
    EXPECT_TRUE(Dsl.GetSpeedTestRunning());
    EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), c.Max);
    // The test is not run to its end, so the flag is taken back by hand before the next case
    // starts.
    Dsl.SetSpeedTestRunning(false);
  }
}

TEST_F(HeuristicAutotuningTest, AFullRecordIsReplacedWithAnErrorLine)
{
  THeuristicAutotuning small(Dsl, Environment, 2);
  small.Reset();
  small.Results().FindOrInsert(300); // full now
  small.Process(Connection);         // the target 612 needs a node
  EXPECT_TRUE(Capture.Contains("Heuristic Autotuning: Result set is broken!"));
  EXPECT_EQ(small.State(), THeuristicAutotuning::hsTesting);
  EXPECT_EQ(small.Results().Node(small.Results().Current()).Speed, 610u);
  // A third node for 612 did not fit into the full record. A new record took its place with 610
  // current, and the test started all the same.
  EXPECT_EQ(small.Results().Count(), 2);
}

TEST_F(HeuristicAutotuningTest, ACongestionReportCountsOnceAndCapsTheNextTest)
{
  Process();
  SetSending(612);
  RunToEnd();
  Dsl.SetMaxBandwidthToWAN(8000);
  Tuning.ReportCongestion(5000);
  const int32_t tested = Tuning.Results().Current(); // 610, the last target
  // Holds the index by value, so it keeps reading the node for 610 when a later start makes
  // another node current.
  const auto failures = [this, tested] { return Tuning.Results().Node(tested).Failures; };
  Advance(1);
  // The report is booked as a failure of the last tested target, although the limit has been set
  // to 8000 by hand since.
  Process();
  EXPECT_EQ(failures(), 1u);
  // The same report again does not count again; the next start takes the
  // rate down to it (and uses it up), with nothing to add: no test.
  Advance(10);
  Process();
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(Tuning.CongestionReport(), 0);
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 5000u);
  EXPECT_FALSE(Dsl.GetSpeedTestRunning());
  EXPECT_EQ(Tuning.LastIncrease(), 200u); // the first test's 100, and 100 for no test
  // The next one tries twice that.
  Advance(Tuning.TestInterval());
  Process();
  EXPECT_TRUE(Dsl.GetSpeedTestRunning());
  // 5000 + 2 * 200, counted from the rate the report left.
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 5400u);
}

TEST_F(HeuristicAutotuningTest, ResetStartsOverWithAQuickFirstTest)
{
  Process();
  SetSending(612);
  RunToEnd();
  // Set before Reset, which picks the interval by it: 10 here, against 3 after the Reset in the
  // constructor.
  Dsl.SetStatus(csConnectedTooSlow);
  Tuning.Reset();
  EXPECT_EQ(Dsl.GetMaxBandwidthToWAN(), 512u);
  EXPECT_EQ(Tuning.TestInterval(), 10u);
  EXPECT_EQ(Tuning.State(), THeuristicAutotuning::hsStart);
  EXPECT_EQ(Tuning.LastTestTick(), Now());
  // No tick has passed since LastTestTick, so the start state does not wait for the interval of
  // 10.
  Process();
  EXPECT_EQ(Tuning.State(), THeuristicAutotuning::hsTesting);
}

} // namespace
} // namespace corvalin
