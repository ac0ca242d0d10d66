/*
 * Tests that the router's periodic jobs run at their tabled times, log their start and end,
 * survive an exception and stop when asked. A real main loop thread runs the jobs, but the time it
 * reads comes from a clock the tests set, so hours could pass in a moment. Each test assigns
 * callbacks, registers them, moves the clock with At and reads atomic counters, which the loop
 * thread writes while the test thread reads.
 */
#include "appliance/routerscheduledtasks.h"

#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "tests/support/capturelog.h"
#include "tests/support/taskletclock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

class TScheduledTasksTest : public ::testing::Test
{
protected:
  TScheduledTasksTest() : MainLoop(TVThread::CreateRunning<TTaskletManagerMainloopThread>(Tasklets)) {}
  // The jobs go first, while the loop still runs. Terminate comes before the interrupt so that the
  // woken loop finds its stop request, and WaitFor keeps the thread from outliving the scheduler
  // and the clock, which are destroyed after this body.
  ~TScheduledTasksTest() override
  {
    Tasks.reset();
    MainLoop->Terminate();
    Tasklets.InterruptMainLoop();
    MainLoop->WaitFor();
  }
  void AssignCounters()
  {
    for (int32_t Job = 0; Job < rjJobCount; ++Job)
      Tasks->Assign(TRouterJob(Job), [this, Job] { ++Runs[Job]; });
  }
  // Lets the main loop take what was queued, then moves the time.
  void At(int64_t Ms)
  {
    // An empty queue shows only that the loop has taken the requests. The real pause after the
    // clock change gives it time to act on the new time, so callers may also check that something
    // did not run.
    ASSERT_TRUE(WaitUntil([&] { return Tasklets.RequestQueue().GetCount() == 0; }));
    Clock.Set(Ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::array<int32_t, rjJobCount> Counts() const
  {
    // Plain integers can be compared and copied as a whole array, which atomics can't. The
    // counters are read one after another, not at one instant.
    std::array<int32_t, rjJobCount> Out{};
    for (int32_t Job = 0; Job < rjJobCount; ++Job)
      Out[Job] = Runs[Job].load();
    return Out;
  }

  // The order of these members matters: the scheduler takes the clock, and the loop thread and the
  // jobs take the scheduler, so each is built after what it needs.
  TTaskletSetClock Clock;
  TTaskletManager Tasklets{Clock};
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop;
  std::unique_ptr<TRouterScheduledTasks> Tasks = std::make_unique<TRouterScheduledTasks>(Tasklets);
  std::array<std::atomic<int32_t>, rjJobCount> Runs{};
};

TEST_F(TScheduledTasksTest, TheTableHoldsEachJobsTimes)
{
  struct TCase
  {
    TRouterJob Job;
    int32_t Start, Interval, Deferral;
  };
  const TCase Cases[] = {
      {rjMainThreadHeartbeat, 0, 6000, 10000},
      {rjFirmwareUpdates, 10000, 1000, 5000},
      {rjMessageBusHousekeeping, 0, 30000, 1000},
      {rjTunnelStatistics, 0, 100, 20},
      {rjCheckTunnels, 0, 500, 250},
      {rjCheckVPNClients, 0, 1000, 250},
  };
  for (const TCase& Case : Cases)
  {
    const TRouterJobTiming& Time = TRouterScheduledTasks::Timing(Case.Job);
    EXPECT_EQ(Time.StartDelay, Case.Start) << Time.Name;
    EXPECT_EQ(Time.Interval, Case.Interval) << Time.Name;
    EXPECT_EQ(Time.MaxDeferral, Case.Deferral) << Time.Name;
  }
}

TEST_F(TScheduledTasksTest, JobsRunFromRegistrationOnAtTheirTimesAndNeverAfterTheStop)
{
  AssignCounters();
  At(0);
  EXPECT_EQ(Counts(), (std::array<int32_t, rjJobCount>{})) << "nothing runs before RegisterJobs";
  Tasks->RegisterJobs();
  At(0);
  // Firmware updates is the one job with a start delay, 10000, so it must still be at zero when
  // the others have had their first run.
  ASSERT_TRUE(WaitUntil([&] { return Runs[rjCheckVPNClients] >= 1; }));
  EXPECT_EQ(Runs[rjFirmwareUpdates], 0);
  for (TRouterJob Job : {rjMainThreadHeartbeat, rjMessageBusHousekeeping, rjTunnelStatistics, rjCheckTunnels})
    EXPECT_EQ(Runs[Job], 1) << TRouterScheduledTasks::Timing(Job).Name;

  At(100);
  ASSERT_TRUE(WaitUntil([&] { return Runs[rjTunnelStatistics] >= 2; }));
  EXPECT_EQ(Runs[rjCheckTunnels], 1) << "the supervision runs every 500 ms";
  // One millisecond short of the start delay must not run the job; at 10000 it runs once, as its
  // next turn would be 11000.
  At(9999);
  EXPECT_EQ(Runs[rjFirmwareUpdates], 0);
  At(10000);
  ASSERT_TRUE(WaitUntil([&] { return Runs[rjFirmwareUpdates] == 1; }));

  Tasks->UnregisterJobs();
  for (int32_t Job = 0; Job < rjJobCount; ++Job)
    EXPECT_FALSE(Tasks->IsRegistered(TRouterJob(Job)));
  const auto Stopped = Counts();
  // The longest interval is 30000, so by 60000 every job would have been due again had it stayed
  // registered.
  At(60000);
  EXPECT_EQ(Counts(), Stopped);
}

TEST_F(TScheduledTasksTest, EachJobsStartAndEndAreLoggedAfterItsLastRun)
{
  TCaptureLog Log;
  Tasks->Assign(rjTunnelStatistics, [this] { ++Runs[rjTunnelStatistics]; });
  std::atomic<bool> InRun{false}, Release{false};
  Tasks->Assign(rjCheckTunnels,
                [&]
                {
                  InRun = true;
                  // Spinning here holds the run open until the test sets Release, so the stop must
                  // meet a job in mid-run.
                  while (!Release)
                    std::this_thread::yield();
                  InRun = false;
                });
  Tasks->RegisterJobs();
  At(0);
  ASSERT_TRUE(WaitUntil([&] { return InRun.load(); }));
  // The stop waits for the run under way; that job's end is logged only after it.
  std::thread Stop([&] { Tasks->UnregisterJobs(); });
  const bool FeedEnded =
      WaitUntil([&] { return Log.Contains("Ended scheduled job: tunnel statistics feed"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The result is kept and checked only after the join, because leaving the test with a joinable
  // std::thread would terminate the process.
  const bool EndedInRun = Log.Contains("Ended scheduled job: tunnel supervision");
  Release = true;
  Stop.join();
  EXPECT_TRUE(FeedEnded);
  EXPECT_FALSE(EndedInRun) << "logged as ended while its run went on";
  std::vector<std::string> Lines;
  for (const auto& [Severity, Message] : Log.Entries())
  {
    EXPECT_EQ(Severity, lsDebug) << Message;
    Lines.push_back(Message);
  }
  // Only assigned jobs, in table order.
  const std::vector<std::string> Expected = {
      "Started scheduled job: tunnel statistics feed",
      "Started scheduled job: tunnel supervision",
      "Ended scheduled job: tunnel statistics feed",
      "Ended scheduled job: tunnel supervision",
  };
  EXPECT_EQ(Lines, Expected);
  EXPECT_FALSE(InRun);
}

TEST_F(TScheduledTasksTest, AJobThatThrowsIsLoggedWithItsCodeAndRunsAgain)
{
  TCaptureLog Log;
  std::atomic<int32_t> Calls{0};
  Tasks->Assign(rjCheckTunnels,
                [&]
                {
                  ++Calls;
                  throw std::runtime_error("tunnel list broken");
                });
  Tasks->RegisterJobs();
  At(0);
  ASSERT_TRUE(WaitUntil([&] { return Calls == 1; }));
  At(500);
  ASSERT_TRUE(WaitUntil([&] { return Calls == 2; }));
  // The job counts its call before it throws, so the counter can be ahead of the log line, which
  // therefore has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return Log.Contains("FEDA9482394811AE"); }));
}

TEST_F(TScheduledTasksTest, LateAssignmentsJoinAndWithdrawnJobsStop)
{
  Tasks->RegisterJobs();
  Tasks->Assign(rjTunnelStatistics, [this] { ++Runs[rjTunnelStatistics]; });
  EXPECT_TRUE(Tasks->IsRegistered(rjTunnelStatistics));
  EXPECT_FALSE(Tasks->IsRegistered(rjMessageBusHousekeeping)) << "an empty job is not registered";
  Tasks->AssignMessageBusHousekeeping([this] { ++Runs[rjMessageBusHousekeeping]; });
  At(0);
  ASSERT_TRUE(
      WaitUntil([&] { return Runs[rjTunnelStatistics] == 1 && Runs[rjMessageBusHousekeeping] == 1; }));

  {
    // The assignment lasts as long as this object: once the block ends, the job must no longer be
    // assigned.
    TRouterJobAssignment Heartbeat(*Tasks, rjMainThreadHeartbeat, [this] { ++Runs[rjMainThreadHeartbeat]; });
    At(6000);
    ASSERT_TRUE(WaitUntil([&] { return Runs[rjMainThreadHeartbeat] >= 1; }));
  }
  EXPECT_FALSE(Tasks->IsAssigned(rjMainThreadHeartbeat));
  Tasks->Withdraw(rjTunnelStatistics);
  const auto Stopped = Counts();
  At(12000);
  ASSERT_TRUE(WaitUntil([&] { return Runs[rjMessageBusHousekeeping] >= 1; }));
  EXPECT_EQ(Runs[rjTunnelStatistics], Stopped[rjTunnelStatistics]);
  EXPECT_EQ(Runs[rjMainThreadHeartbeat], Stopped[rjMainThreadHeartbeat]);
}

} // namespace
} // namespace corvalin::test
