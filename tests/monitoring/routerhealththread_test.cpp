// The supervision: ages, warnings and the stuck road at their multiples of the
// time-out, failed cycles, and the heartbeat table under concurrent use.
#include "foundation/log.h"
#include "monitoring/heartbeattable.h"
#include "monitoring/rebootroad.h"
#include "monitoring/routerhealththread.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Stands in for the real reboot actions and records what TRebootRoad asks of it. The callbacks
// from Actions capture this, so the object must stay where it is and outlive the road that holds
// them.
struct TRecordedReboot
{
  int ReadOnly = 0;
  std::vector<std::string> Scheduled;
  int RebootNow = 0;
  bool RefuseSchedule = false;

  TRebootActions Actions()
  {
    TRebootActions A;
    A.MakeStorageReadOnly = [this] { ++ReadOnly; };
    A.ScheduleReboot = [this](const std::string& Reason)
    {
      // The flag is read at each call, so a test can switch refusal on or off after the road was
      // built. The throw comes before the push, so a refused attempt leaves no entry in Scheduled.
      if (RefuseSchedule)
        throw std::runtime_error("the scheduler is stopping");
      Scheduled.push_back(Reason);
    };
    A.RebootNow = [this] { ++RebootNow; };
    return A;
  }
};

class RouterHealthThreadTest : public ::testing::Test
{
protected:
  // Cycles of the thread without its pauses; the tick moves on after each.
  void RunCycles(int Count)
  {
    for (int N = 0; N < Count; ++N)
    {
      // The tick moves before the check, so the first cycle after a registration already sees an
      // age of one step. One step is 10 ticks by the counts below, and 10 ticks make a second.
      Thread.AdvanceTick();
      Thread.RunCycle();
    }
  }
  size_t CountLines(const std::string& Fragment) const
  {
    // Counts messages, not occurrences: a line holding the fragment twice still adds 1.
    size_t Count = 0;
    for (const std::string& Line : Log.Messages())
      Count += Line.find(Fragment) != std::string::npos;
    return Count;
  }

  // The order of the members matters. Reboot's callbacks point into Recorded and Thread is given
  // Reboot, so each must be built before its user and is destroyed after it.
  test::TCaptureLog Log;
  TRecordedReboot Recorded;
  TRebootRoad Reboot{Recorded.Actions()};
  TRouterHealthThread::TOptions Options;
  // Never started in these tests: RunCycles drives the cycles on the test's own thread, so ages
  // depend on the number of calls and not on the clock.
  TRouterHealthThread Thread{nullptr, Reboot, Options};
};

TEST_F(RouterHealthThreadTest, WarnsAfterTheTimeOutAndRebootsAfterHalfAsMuchAgain)
{
  Thread.RegisterThread(7, "RoutingCore");
  RunCycles(60); // 600 ticks: not over 60 s yet
  EXPECT_EQ(CountLines("did not show"), 0u);
  // The 61st cycle sees 610 ticks, the first age above the limit of 600; an age equal to the limit
  // is still quiet.
  RunCycles(1);
  ASSERT_EQ(
      Log.Messages().back(),
      "Router's RoutingCore thread did not show a heartbeat for over 60 seconds. Router might be stuck.");
  EXPECT_EQ(Log.Entries().back().first, lsWarning);
  // These are cycles 62 to 90, which with the 61st give 30 warnings. The age ends at exactly 900
  // ticks, again equal to the limit and not above it.
  RunCycles(29); // 900 ticks: warned every cycle, not stuck yet
  EXPECT_EQ(CountLines("Router might be stuck."), 30u);
  EXPECT_TRUE(Recorded.Scheduled.empty());
  RunCycles(1);
  EXPECT_EQ(Log.Messages().back(),
            "Router's RoutingCore thread did not show a heartbeat for over 90 seconds. "
            "Router is stuck and will be rebooted now.");
  EXPECT_EQ(Log.Entries().back().first, lsEmergency);
  EXPECT_EQ(Recorded.ReadOnly, 1);
  ASSERT_EQ(Recorded.Scheduled.size(), 1u);
  // The line repeats while the condition lasts; the reboot is asked once.
  RunCycles(2);
  // Cycles 91, 92 and 93 each write the line, while Scheduled still holds the single request from
  // cycle 91.
  EXPECT_EQ(CountLines("Router is stuck and will be rebooted now."), 3u);
  EXPECT_EQ(Recorded.Scheduled.size(), 1u);
}

TEST_F(RouterHealthThreadTest, BeatsKeepAThreadQuietAndTheStartupTimeOutIsLonger)
{
  Thread.SetTimeOut(TRouterHealthThread::StartupTimeOut);
  Thread.RegisterThread(3, "corvalinglobals");
  RunCycles(180);
  EXPECT_EQ(CountLines("did not show"), 0u);
  RunCycles(1);
  EXPECT_EQ(CountLines("for over 180 seconds. Router might be stuck."), 1u);
  // The age is 1810 ticks here. Without this beat the shorter time-out set next would find the
  // thread long overdue in the following cycle.
  Thread.Heartbeat(3);
  Thread.SetTimeOut(TRouterHealthThread::DefaultTimeOut);
  for (int N = 0; N < 200; ++N)
  {
    // The beat precedes the cycle, so the age seen is at most one step, although 200 cycles would
    // pass either time-out.
    Thread.Heartbeat(3);
    RunCycles(1);
  }
  // The one line left is the warning from the startup phase.
  EXPECT_EQ(CountLines("did not show"), 1u);
}

TEST_F(RouterHealthThreadTest, RegistrationRules)
{
  Thread.RegisterThread(5, "first");
  RunCycles(50);
  // A second registration keeps the first record: its name and its age.
  Thread.RegisterThread(5, "second");
  // Beats of strangers change nothing.
  Thread.Heartbeat(6);
  Thread.Heartbeat(0);
  // 50 and 11 cycles make 610 ticks since the first registration. Had the second one restarted the
  // age, it would be only 110 and no warning would come.
  RunCycles(11);
  EXPECT_EQ(CountLines("Router's first thread"), 1u);
  EXPECT_EQ(CountLines("Router's second"), 0u);
  EXPECT_EQ(Thread.Table().Count(), 1);
  // An unregistered thread is not supervised any more.
  Thread.UnregisterThread(5);
  // Removing an identifier that is already gone does nothing.
  Thread.UnregisterThread(5);
  // The warning about the first thread is still in the log and would spoil the count below.
  Log.Clear();
  RunCycles(100);
  EXPECT_EQ(CountLines("did not show"), 0u);
  EXPECT_TRUE(Recorded.Scheduled.empty());
  // Identifier 0 is refused with a line.
  Thread.RegisterThread(0, "nameless");
  EXPECT_TRUE(Log.Contains("cannot supervise the thread nameless"));
  EXPECT_EQ(Thread.Table().Count(), 0);
}

TEST_F(RouterHealthThreadTest, NamesAreCutTo255Characters)
{
  Thread.RegisterThread(9, std::string(300, 'n'));
  RunCycles(61);
  // The blank and the word after the name pin the cut to exactly 255; a shorter or longer name
  // would not match.
  EXPECT_EQ(CountLines("Router's " + std::string(255, 'n') + " thread"), 1u);
  EXPECT_EQ(CountLines(std::string(256, 'n')), 0u);
}

TEST(RouterHealthThreadFaults, AFailingCycleIsCountedAndThreeInARowTakeTheStuckRoad)
{
  test::TCaptureLog Log;
  TRecordedReboot Recorded;
  TRebootRoad Reboot(Recorded.Actions());
  int Calls = 0;
  bool Fail = true;
  TRouterHealthThread::TOptions Options;
  // The hook refers to the locals Calls and Fail, so both are declared before Thread and outlive
  // it. Calls 1 and 2 throw, call 3 passes, and later ones throw until Fail is cleared.
  Options.CycleHook = [&]
  {
    ++Calls;
    if (Fail && Calls != 3)
      throw std::runtime_error("sensor exploded");
  };
  TRouterHealthThread Thread(nullptr, Reboot, Options);
  Thread.RegisterThread(1, "corvalinglobals");
  // Two failures, a good cycle, then three failures.
  for (int N = 0; N < 5; ++N)
    Thread.RunCycle();
  // Calls 1, 2, 4 and 5 failed. The total is 4, but the longest run is 2 because the good third
  // cycle broke it, so no reboot is asked yet.
  EXPECT_EQ(Thread.FailedCycles(), 4);
  EXPECT_TRUE(Log.Contains("A6F8C2B3A5FEEEC"));
  EXPECT_TRUE(Recorded.Scheduled.empty());
  // The sixth call is the third failure in a row, after 4 and 5.
  Thread.RunCycle();
  EXPECT_EQ(Thread.FailedCycles(), 5);
  EXPECT_TRUE(
      Log.Contains("Router's health monitor failed 3 supervision cycles in a row. Router is stuck and will "
                   "be rebooted now."));
  EXPECT_EQ(Recorded.ReadOnly, 1);
  EXPECT_EQ(Recorded.Scheduled.size(), 1u);
  // The supervision goes on.
  Fail = false;
  Thread.RunCycle();
  // A good cycle ends the run of failures but leaves the total as it is.
  EXPECT_EQ(Thread.FailedCycles(), 5);
}

TEST(RebootRoad, ARefusedScheduleIsRetriedAndTheFallbackRebootsDirectly)
{
  test::TCaptureLog Log;
  TRecordedReboot Recorded;
  Recorded.RefuseSchedule = true;
  TRebootRoad Reboot(Recorded.Actions());
  // The scheduler's exception does not leave Request: it is logged with its text, and the request
  // stays noted as made but not scheduled. With false as second argument the storage is left
  // writable.
  Reboot.Request("Out of memory", false);
  EXPECT_TRUE(Reboot.Requested());
  EXPECT_FALSE(Reboot.Scheduled());
  EXPECT_EQ(Recorded.ReadOnly, 0);
  EXPECT_TRUE(Log.Contains("The reboot could not be scheduled: the scheduler is stopping"));
  Recorded.RefuseSchedule = false;
  // The second request tries the schedule again under the first reason, as Scheduled[0] shows,
  // while its own true still makes the storage read-only.
  Reboot.Request("Thread x is stuck", true);
  EXPECT_TRUE(Reboot.Scheduled());
  EXPECT_EQ(Recorded.ReadOnly, 1);
  ASSERT_EQ(Recorded.Scheduled.size(), 1u);
  EXPECT_EQ(Recorded.Scheduled[0], "Out of memory");
  // Cycles are counted once the reboot is scheduled: one fewer than FallbackCycles does nothing,
  // the next reboots directly, and a further one does not repeat it.
  for (int N = 0; N < TRebootRoad::FallbackCycles - 1; ++N)
    Reboot.Cycle();
  EXPECT_EQ(Recorded.RebootNow, 0);
  Reboot.Cycle();
  EXPECT_EQ(Recorded.RebootNow, 1);
  EXPECT_TRUE(Log.Contains("rebooting directly"));
  Reboot.Cycle();
  EXPECT_EQ(Recorded.RebootNow, 1);
}

TEST(HeartbeatTable, SlotsAreReusedAndCollidingIdentifiersKeptApart)
{
  THeartbeatTable Table;
  // Identifiers with the same home slot.
  const uint64_t A = 1, B = 1 + THeartbeatTable::Capacity, C = 1 + 2 * THeartbeatTable::Capacity;
  ASSERT_TRUE(Table.Register(A, "a"));
  ASSERT_TRUE(Table.Register(B, "b"));
  ASSERT_TRUE(Table.Register(C, "c"));
  Table.Advance(100);
  Table.Beat(C);
  std::vector<std::pair<std::string, uint32_t>> Seen;
  Table.Examine([&](const THeartbeatTable::TRecordAge& R) { Seen.emplace_back(*R.Name, R.Age); });
  ASSERT_EQ(Seen.size(), 3u);
  // The checks by index rely on Examine visiting the three records in the order they were
  // registered.
  EXPECT_EQ(Seen[0], std::make_pair(std::string("a"), 100u));
  EXPECT_EQ(Seen[1], std::make_pair(std::string("b"), 100u));
  EXPECT_EQ(Seen[2], std::make_pair(std::string("c"), 0u));
  // This frees a slot between A and C. The beat for C must still find its record beyond the gap;
  // otherwise C would show an age of 10 instead of 0.
  Table.Unregister(B);
  Table.Advance(10);
  Table.Beat(B); // ignored
  Table.Beat(C);
  Seen.clear();
  Table.Examine([&](const THeartbeatTable::TRecordAge& R) { Seen.emplace_back(*R.Name, R.Age); });
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[1], std::make_pair(std::string("c"), 0u));
  // A full table refuses more.
  for (uint64_t ID = 100; ID < 100 + THeartbeatTable::Capacity; ++ID)
    Table.Register(ID, "x");
  // A and C still hold two slots, so the loop offers more new identifiers than there are free
  // slots. Some are refused, which is why its results are not checked.
  EXPECT_EQ(Table.Count(), THeartbeatTable::Capacity);
  EXPECT_FALSE(Table.Register(999, "one too many"));
}

TEST(HeartbeatTable, BeatsRaceRegistrationsWithoutLosingARecord)
{
  THeartbeatTable Table;
  std::atomic<bool> Stop{false};
  // Long-lived threads beat all the time...
  std::vector<std::thread> Beaters;
  for (uint64_t ID = 1; ID <= 4; ++ID)
  {
    ASSERT_TRUE(Table.Register(ID, "steady"));
    // ID is captured by value because the loop variable changes while the thread runs; Table and
    // Stop are shared by reference.
    Beaters.emplace_back(
        [&, ID]
        {
          while (!Stop.load())
            Table.Beat(ID);
          // And one after the last advance, however late the thread ran.
          Table.Beat(ID);
        });
  }
  // ...while short-lived ones come and go in the same slots.
  std::thread Churn(
      [&]
      {
        for (uint64_t N = 0; N < 20000; ++N)
        {
          // Eight identifiers that differ by multiples of Capacity and so share a home slot. For N
          // = 9 the identifier is 5 + Capacity. None equals the steady 1 to 4.
          const uint64_t ID = 5 + (N % 8) * THeartbeatTable::Capacity;
          Table.Register(ID, "short");
          Table.Beat(ID);
          Table.Unregister(ID);
        }
      });
  for (int N = 0; N < 2000; ++N)
  {
    Table.Advance(10);
    Table.Examine(
        [&](const THeartbeatTable::TRecordAge& R)
        {
          // 2000 advances of 10 ticks are the most a record can age. An unsigned age that wrapped
          // below zero would be far above that.
          EXPECT_LE(R.Age, 10u * 2000u) << *R.Name;
          // Every record examined is one of the registered ones, whole.
          EXPECT_TRUE(*R.Name == "steady" || *R.Name == "short") << *R.Name;
        });
  }
  Churn.join();
  // Set only after the last Advance, so the final beat of each beater comes after it and brings
  // the age to 0.
  Stop = true;
  for (std::thread& T : Beaters)
    T.join();
  // The churning thread removed each identifier it registered, so only the steady four remain.
  EXPECT_EQ(Table.Count(), 4);
  uint32_t Oldest = 0;
  Table.Examine([&](const THeartbeatTable::TRecordAge& R) { Oldest = std::max(Oldest, R.Age); });
  EXPECT_EQ(Oldest, 0u);
}

TEST(RouterHealthThreadRun, TheThreadCyclesAndStopsPromptly)
{
  TRecordedReboot Recorded;
  TRebootRoad Reboot(Recorded.Actions());
  std::atomic<int> Cycles{0};
  TRouterHealthThread::TOptions Options;
  Options.CycleMs = 5;
  Options.CycleHook = [&] { ++Cycles; };
  // Held by pointer so the test can end the thread at a chosen point, while the locals used by its
  // hook still exist.
  auto Thread = std::make_unique<TRouterHealthThread>(nullptr, Reboot, Options);
  Thread->Start();
  while (Cycles.load() < 3)
    std::this_thread::yield();
  Thread.reset(); // terminates and joins
  EXPECT_GE(Cycles.load(), 3);
}

} // namespace
} // namespace corvalin
