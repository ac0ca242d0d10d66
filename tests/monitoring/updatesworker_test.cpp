/*
 * Runs TUpdatesWorkerJob on a real tasklet main loop in its own thread, with a clock that the test
 * sets by hand. The job calls the driver's step, and the test observes it through the fake command
 * runner and the update status. Expected events are awaited with WaitUntil, while the absence of
 * one is checked after a short real pause.
 */
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "monitoring/updates.h"
#include "monitoring/updatesworker.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/manualclock.h"
#include "tests/support/taskletclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvalin
{
namespace
{

using test::TTaskletSetClock;
using test::WaitUntil;

TEST(UpdatesWorkerJob, TheStepRunsFrom10SecondsOnEverySecondAndNotAfterTheJobEnds)
{
  test::TCaptureLog Log;
  test::TFakeCommandRunner Runner;
  TTempFolder Folder;
  TUpdateDriverEnvironment Environment;
  Environment.StatusFile = Folder.File("update.status");
  Environment.DataFile = Folder.File("update.data");
  TRouterUpdates Updates(Environment);
  TTaskletSetClock Clock;
  TTaskletManager Tasklets(Clock);
  auto MainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(Tasklets);
  auto Job = std::make_unique<TUpdatesWorkerJob>(Updates, Tasklets);
  // The registration counts its delay from when the main loop takes it.
  ASSERT_TRUE(WaitUntil([&] { return Tasklets.RequestQueue().GetCount() == 0; }));

  Updates.SetCheckForUpdates(true);
  Clock.Set(9999);
  // The pause gives the main loop real time to run a step too early; checking at once could pass
  // before the loop had looked at the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Runner.DetachedCommands().empty()) << "no step before 10 s";
  Clock.Set(10000);
  ASSERT_TRUE(WaitUntil([&] { return Runner.DetachedCommands().size() == 1; }));
  Folder.WriteFile("update.status", "NoUpdatesAvailable");
  Clock.Set(11000);
  ASSERT_TRUE(WaitUntil([&] { return Updates.GetUpdateStatus() == usIdle; }));

  Job.reset();
  // The driver is idle and would accept this request, so a step run after the job's end would show
  // up as a second command.
  Updates.SetCheckForUpdates(true);
  Clock.Set(20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Runner.DetachedCommands().size(), 1u) << "no step after the job ended";
  // Termination is requested before the interrupt, so a loop woken by it finds the request already
  // set.
  MainLoop->Terminate();
  Tasklets.InterruptMainLoop();
  MainLoop->WaitFor();
}

} // namespace
} // namespace corvalin
