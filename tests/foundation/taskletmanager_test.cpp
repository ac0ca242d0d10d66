#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

using test::TCaptureLog;

// Every wait of a test ends after this, so that a fault fails instead of hanging.
constexpr auto Generous = std::chrono::seconds(10);

// Time moves only when the test sets it. A wait for requests ends when a
// request comes, when the test moves the time, or after a short real slice;
// the scheduler then looks at the time again. The runs of a test thus see
// exactly the times the test set, however fast the threads are.
class TTestClock : public TManualClock
{
public:
  static constexpr uint32_t Slice = 20;

  bool WaitForData(TCustomLockedThreadPointerQueue& Queue, uint32_t) const override
  {
    {
      std::lock_guard L(FMutex);
      FQueue = dynamic_cast<TWaitableThreadPointerQueue*>(&Queue);
      ++FWaits;
      FWaited.notify_all();
    }
    if (Queue.GetCount() > 0)
      return true;
    Queue.WaitForData(Slice);
    return Queue.GetCount() > 0;
  }

  void Set(int64_t Ms)
  {
    TManualClock::Set(Ms);
    std::lock_guard L(FMutex);
    if (FQueue)
      FQueue->Event().SetEvent();
  }
  // Sets the time and returns once the scheduler has looked at it: after two
  // more waits, the second one follows a fresh reading of the time.
  bool SetAndWaitForScheduler(int64_t Ms)
  {
    std::unique_lock L(FMutex);
    const uint64_t Target = FWaits + 2;
    L.unlock();
    Set(Ms);
    L.lock();
    return FWaited.wait_for(L, Generous, [&] { return FWaits >= Target; });
  }

private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FWaited;
  mutable TWaitableThreadPointerQueue* FQueue = nullptr;
  mutable uint64_t FWaits = 0;
};

class TFixedLoad : public TCPUUsageMonitor
{
public:
  explicit TFixedLoad(std::atomic<int32_t>& Usage) : FUsage(Usage) {}
  int32_t GetUsage() override { return FUsage.load(std::memory_order_acquire); }

private:
  std::atomic<int32_t>& FUsage;
};

// Runs pass here and wait while it is closed.
class TGate
{
public:
  void Close()
  {
    std::lock_guard L(FMutex);
    FOpen = false;
  }
  void Open()
  {
    std::lock_guard L(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }
  void Pass()
  {
    std::unique_lock L(FMutex);
    ++FInside;
    FChanged.notify_all();
    FChanged.wait(L, [&] { return FOpen; });
    --FInside;
  }
  bool WaitForInside(int N)
  {
    std::unique_lock L(FMutex);
    return FChanged.wait_for(L, Generous, [&] { return FInside >= N; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = true;
  int FInside = 0;
};

// Records the clock's time, argument and thread of every run.
class TJob
{
public:
  TJob(const TClockSource& Clock, TGate& Gate) : FClock(Clock), FGate(Gate) {}

  void Run() { Record(0); }
  void RunBoolean(bool Argument) { Record(Argument ? 1 : 0); }
  void RunInteger(int32_t Argument) { Record(Argument); }
  void Done(TEventObject* Event)
  {
    std::lock_guard L(FMutex);
    FCompletions.push_back(Event);
    FChanged.notify_all();
  }

  bool WaitForRuns(size_t N)
  {
    std::unique_lock L(FMutex);
    return FChanged.wait_for(L, Generous, [&] { return FTimes.size() >= N; });
  }
  bool WaitForCompletions(size_t N)
  {
    std::unique_lock L(FMutex);
    return FChanged.wait_for(L, Generous, [&] { return FCompletions.size() >= N; });
  }
  std::vector<int64_t> Times()
  {
    std::lock_guard L(FMutex);
    return FTimes;
  }
  std::vector<int32_t> Arguments()
  {
    std::lock_guard L(FMutex);
    return FArguments;
  }
  std::vector<TEventObject*> Completions()
  {
    std::lock_guard L(FMutex);
    return FCompletions;
  }
  std::set<std::thread::id> Threads()
  {
    std::lock_guard L(FMutex);
    return FThreads;
  }

private:
  void Record(int32_t Argument)
  {
    {
      std::lock_guard L(FMutex);
      FTimes.push_back(FClock.Milliseconds());
      FArguments.push_back(Argument);
      FThreads.insert(std::this_thread::get_id());
      FChanged.notify_all();
    }
    FGate.Pass();
  }

  const TClockSource& FClock;
  TGate& FGate;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<int64_t> FTimes;
  std::vector<int32_t> FArguments;
  std::vector<TEventObject*> FCompletions;
  std::set<std::thread::id> FThreads;
};

class TThrowingJob
{
public:
  void Run()
  {
    ++Runs;
    throw std::runtime_error("boom");
  }
  std::atomic<int> Runs{0};
};

// Removes its own method from inside its run.
class TSelfRemovingJob
{
public:
  explicit TSelfRemovingJob(TTaskletManager& Manager) : FManager(Manager) {}
  void Run()
  {
    ++Runs;
    FManager.RemoveTask(TaskletMethod<&TSelfRemovingJob::Run>(this));
    Returned = true;
  }
  std::atomic<int> Runs{0};
  std::atomic<bool> Returned{false};

private:
  TTaskletManager& FManager;
};

bool Ready(std::future<void>& F)
{
  return F.wait_for(Generous) == std::future_status::ready;
}

// The test thread drives the main loop and sets the time; a step waits for
// requests in short real slices, so a test that leaves a run due in the
// future moves the time before it steps again.
class TaskletSchedule : public ::testing::Test
{
protected:
  void TearDown() override
  {
    Gate.Open();
    Manager.reset();
  }

  // Until N records are back from workers or new on the request queue.
  bool WaitForRequests(int32_t N)
  {
    const auto Deadline = std::chrono::steady_clock::now() + Generous;
    while (Manager->RequestQueue().GetCount() < N)
      if (std::chrono::steady_clock::now() > Deadline)
        return false;
      else
        Manager->RequestQueue().WaitForData(20);
    return true;
  }
  // Takes the record a worker hands back after a run.
  void StepAfterReturn()
  {
    ASSERT_TRUE(WaitForRequests(1));
    Manager->MainLoopStep();
  }
  // Steps with every periodic run long overdue: a registration that survived
  // a removal would run again.
  void StepsMuchLater(int N)
  {
    Clock.Set(Clock.Milliseconds() + 100000);
    for (int Step = 0; Step < N; ++Step)
      Manager->MainLoopStep();
  }
  // Job's periodic registration, its first run held at the gate.
  void StartHeldRun()
  {
    Gate.Close();
    Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 100);
    Manager->MainLoopStep();
    ASSERT_TRUE(Gate.WaitForInside(1));
  }
  // RemoveTask on a thread of its own; the test steps the main loop.
  std::future<void> StartRemoval(TJob& Which)
  {
    return std::async(std::launch::async,
                      [this, &Which] { Manager->RemoveTask(TaskletMethod<&TJob::Run>(&Which)); });
  }

  TTestClock Clock;
  std::atomic<int32_t> Usage{0};
  TGate Gate;
  // Jobs outlive the manager: a run may still be on its way out.
  TJob Job{Clock, Gate};
  TJob Extra[4]{{Clock, Gate}, {Clock, Gate}, {Clock, Gate}, {Clock, Gate}};
  std::unique_ptr<TTaskletManager> Manager =
      std::make_unique<TTaskletManager>(Clock, std::make_unique<TFixedLoad>(Usage));
};

// The main-loop thread runs; time moves only when the test sets it.
class TaskletTiming : public TaskletSchedule
{
protected:
  void TearDown() override
  {
    Gate.Open();
    MainLoop.reset();
    TaskletSchedule::TearDown();
  }

  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop =
      TVThread::CreateRunning<TTaskletManagerMainloopThread>(*Manager);
};

TEST_F(TaskletTiming, OneShotWithoutDelayRunsOnceAtOnce)
{
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 0);
  ASSERT_TRUE(Job.WaitForRuns(1));
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(100000));
  EXPECT_EQ(Job.Times(), std::vector<int64_t>{0});
}

TEST_F(TaskletTiming, ArgumentsDelaysAndCompletionsReachTheJob)
{
  TEventObject Event(false, false);
  const auto Done = TaskletMethod<&TJob::Done>(&Job);
  Manager->AddBooleanTask(TaskletMethod<&TJob::RunBoolean>(&Job), 0, 0, 0, true, &Event, Done);
  Manager->AddBooleanTask(TaskletMethod<&TJob::RunBoolean>(&Job), 10, 0, 0, false, &Event, Done);
  Manager->AddIntegerTask(TaskletMethod<&TJob::RunInteger>(&Job), 20, 0, 0, -7, &Event, Done);
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 30, 0, 0, nullptr, Done);
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(0)); // every registration taken at 0
  for (int Run = 1; Run <= 4; ++Run)
  {
    ASSERT_TRUE(Job.WaitForCompletions(Run));
    Clock.Set(Run * 10);
  }
  EXPECT_EQ(Job.Times(), (std::vector<int64_t>{0, 10, 20, 30}));
  EXPECT_EQ(Job.Arguments(), (std::vector<int32_t>{1, 0, -7, 0}));
  EXPECT_EQ(Job.Completions(), (std::vector<TEventObject*>{&Event, &Event, &Event, nullptr}));
}

// The first run takes 2500 ms: the runs due at 1000 and 2000 follow at once,
// then the schedule is back on its grid.
TEST_F(TaskletTiming, LatePeriodicRunCatchesUpFromItsDueTimes)
{
  Gate.Close();
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 1000);
  ASSERT_TRUE(Gate.WaitForInside(1));
  Clock.Set(2500);
  Gate.Open();
  ASSERT_TRUE(Job.WaitForRuns(3));
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(2999));
  Clock.Set(3000);
  ASSERT_TRUE(Job.WaitForRuns(4));
  Clock.Set(4000);
  ASSERT_TRUE(Job.WaitForRuns(5));
  EXPECT_EQ(Job.Times(), (std::vector<int64_t>{0, 2500, 2500, 3000, 4000}));
}

TEST_F(TaskletTiming, InitialDelayThenInterval)
{
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 500, 250);
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(0));
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(499));
  Clock.Set(500);
  ASSERT_TRUE(Job.WaitForRuns(1));
  ASSERT_TRUE(Clock.SetAndWaitForScheduler(749));
  Clock.Set(750);
  ASSERT_TRUE(Job.WaitForRuns(2));
  EXPECT_EQ(Job.Times(), (std::vector<int64_t>{500, 750}));
}

// At 95 % a run with a maximum deferral of 5000 ms waits until its deferral
// runs out or the load drops to 89 %; a run without one goes at once.
TEST_F(TaskletTiming, BusyCPUHoldsBackDeferrableRuns)
{
  struct Case
  {
    int64_t LoadDropsAt; // the load drops to 89 % 1 ms later; -1: never
    int64_t Released;
  };
  const Case Cases[] = {{-1, 5000}, {2000, 2001}};
  for (size_t I = 0; I < std::size(Cases); ++I)
  {
    const Case& C = Cases[I];
    SCOPED_TRACE(C.LoadDropsAt);
    TJob& Deferrable = Extra[2 * I];
    TJob& Urgent = Extra[2 * I + 1];
    Usage = 95;
    Clock.Set(0);
    Manager->AddTask(TaskletMethod<&TJob::Run>(&Deferrable), 0, 0, 5000);
    Manager->AddTask(TaskletMethod<&TJob::Run>(&Urgent), 0, 0, 0);
    ASSERT_TRUE(Urgent.WaitForRuns(1));
    if (C.LoadDropsAt >= 0)
    {
      ASSERT_TRUE(Clock.SetAndWaitForScheduler(C.LoadDropsAt));
      Usage = 89;
      Clock.Set(C.LoadDropsAt + 1);
    }
    else
    {
      ASSERT_TRUE(Clock.SetAndWaitForScheduler(4999));
      Clock.Set(5000);
    }
    ASSERT_TRUE(Deferrable.WaitForRuns(1));
    EXPECT_EQ(Urgent.Times(), std::vector<int64_t>{0});
    EXPECT_EQ(Deferrable.Times(), std::vector<int64_t>{C.Released});
  }
}

TEST_F(TaskletSchedule, RemovingAnIdleMethodTakesOneStep)
{
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 5000, 1000);
  Manager->MainLoopStep();
  ASSERT_EQ(Manager->TimerCount(), 1);
  auto Removed = StartRemoval(Job);
  ASSERT_TRUE(WaitForRequests(1));
  Manager->MainLoopStep();
  EXPECT_TRUE(Ready(Removed));
  EXPECT_EQ(Manager->TimerCount(), 0);
  auto Nothing =
      std::async(std::launch::async, [&] { Manager->UnregisterTask(TaskletMethod<&TJob::Run>(&Extra[0])); });
  ASSERT_TRUE(WaitForRequests(1));
  Manager->MainLoopStep();
  EXPECT_TRUE(Ready(Nothing));
  EXPECT_TRUE(Job.Times().empty());
}

// Two removers wait for the same run; both are released when it comes back,
// and the periodic registration is gone.
TEST_F(TaskletSchedule, RemovalWaitsForTheRunningJob)
{
  for (const int Removers : {1, 2})
  {
    SCOPED_TRACE(Removers);
    StartHeldRun();
    std::vector<std::future<void>> Removed;
    for (int R = 0; R < Removers; ++R)
      Removed.push_back(StartRemoval(Job));
    ASSERT_TRUE(WaitForRequests(Removers));
    Manager->MainLoopStep();
    EXPECT_EQ(Manager->WaitingRemoverCount(), Removers);
    for (auto& F : Removed)
      EXPECT_NE(F.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const size_t Runs = Job.Times().size();
    Gate.Open();
    StepAfterReturn();
    for (auto& F : Removed)
      EXPECT_TRUE(Ready(F));
    EXPECT_EQ(Manager->WaitingRemoverCount(), 0);
    StepsMuchLater(5);
    EXPECT_EQ(Job.Times().size(), Runs);
    EXPECT_EQ(Manager->TimerCount(), 0);
  }
}

// Two registrations of one method run at once; a removal while both run keeps
// the first one back from being rescheduled.
TEST_F(TaskletSchedule, RemovalStopsEveryRegistrationOfTheMethod)
{
  Gate.Close();
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 100);
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 100);
  Manager->MainLoopStep();
  ASSERT_TRUE(Gate.WaitForInside(2));
  auto Removed = StartRemoval(Job);
  ASSERT_TRUE(WaitForRequests(1));
  Manager->MainLoopStep();
  Gate.Open();
  ASSERT_TRUE(WaitForRequests(2));
  Manager->MainLoopStep();
  EXPECT_TRUE(Ready(Removed));
  StepsMuchLater(5);
  EXPECT_EQ(Job.Times().size(), 2u);
  EXPECT_EQ(Manager->TimerCount(), 0);
}

TEST_F(TaskletSchedule, AJobMayRemoveItself)
{
  TSelfRemovingJob Self(*Manager);
  Manager->AddTask(TaskletMethod<&TSelfRemovingJob::Run>(&Self), 0, 100);
  Manager->MainLoopStep();
  ASSERT_TRUE(WaitForRequests(2)); // the removal, then the returning run
  EXPECT_TRUE(Self.Returned);
  StepsMuchLater(5);
  EXPECT_EQ(Self.Runs, 1);
  EXPECT_EQ(Manager->TimerCount(), 0);
}

TEST_F(TaskletSchedule, FreeingTheManagerReleasesWaitingRemovers)
{
  StartHeldRun();
  auto Removed = StartRemoval(Job);
  ASSERT_TRUE(WaitForRequests(1));
  Manager->MainLoopStep();
  auto Unprocessed = StartRemoval(Job);
  ASSERT_TRUE(WaitForRequests(1));
  Gate.Open();
  Manager.reset();
  EXPECT_TRUE(Ready(Removed));
  EXPECT_TRUE(Ready(Unprocessed));
}

TEST_F(TaskletSchedule, TheReserveHolds256Registrations)
{
  const auto Method = TaskletMethod<&TJob::Run>(&Job);
  for (int I = 0; I < TTaskletManager::ReserveCount; ++I)
    Manager->AddTask(Method, 0, 0);
  try
  {
    Manager->AddTask(Method, 0, 0);
    FAIL() << "the 257th registration succeeded";
  }
  catch (const ETooManyQueuedTasksException& E)
  {
    EXPECT_STREQ(E.what(), "No tasks available");
  }
  EXPECT_THROW(Manager->RemoveTask(Method), ETooManyQueuedTasksException);
  Manager->MainLoopStep();
  EXPECT_GE(Manager->FreeQueue().GetCount(), TTaskletManager::ReserveCount);
  EXPECT_NO_THROW(Manager->AddTask(Method, 0, 0));
}

// With every worker stuck, due runs pile up on the ready queue; the reserve
// stops growing once it and the backlog hold 1024 records.
TEST_F(TaskletSchedule, ABacklogOfDueRunsStopsTheRefill)
{
  Gate.Close();
  const auto Method = TaskletMethod<&TJob::Run>(&Job);
  auto RegisterAll = [&]
  {
    int Registered = 0;
    try
    {
      for (;; ++Registered)
        Manager->AddTask(Method, 0, 0);
    }
    catch (const ETooManyQueuedTasksException&)
    {
    }
    Manager->MainLoopStep();
    return Registered;
  };
  std::vector<int> Rounds{RegisterAll()};
  ASSERT_TRUE(Gate.WaitForInside(TTaskletManager::WorkerCount));
  for (int Round = 0; Round < 6; ++Round)
    Rounds.push_back(RegisterAll());
  // Refills see 252, 508, 764 and 1020 records waiting, then 1280.
  EXPECT_EQ(Rounds, (std::vector<int>{256, 256, 256, 256, 256, 4, 0}));
  EXPECT_EQ(Manager->ReadyQueue().GetCount(), 1284 - TTaskletManager::WorkerCount);
}

TEST_F(TaskletSchedule, AnExceptionIsLoggedAndTheJobStaysScheduled)
{
  TCaptureLog Capture;
  TThrowingJob Throwing;
  Manager->AddTask(TaskletMethod<&TThrowingJob::Run>(&Throwing), 0, 100);
  Manager->MainLoopStep();
  Clock.Set(100);
  StepAfterReturn();
  ASSERT_TRUE(WaitForRequests(1));
  EXPECT_EQ(Throwing.Runs, 2);
  EXPECT_TRUE(Capture.Contains(
      "Internal Error - Code 2323A238C2323112; Message: Tasklet Exception TThrowingJob boom"));
}

// The real main-loop thread and clock.
class TaskletThreads : public ::testing::Test
{
protected:
  void TearDown() override
  {
    Gate.Open();
    MainLoop.reset();
    Manager.reset();
  }

  TGate Gate;
  TJob Job{TClockSource::Real(), Gate};
  TJob Periodic{TClockSource::Real(), Gate};
  std::unique_ptr<TTaskletManager> Manager = std::make_unique<TTaskletManager>();
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop =
      TVThread::CreateRunning<TTaskletManagerMainloopThread>(*Manager);
};

TEST_F(TaskletThreads, FourWorkersRunJobsSideBySide)
{
  Gate.Close();
  for (int I = 0; I < TTaskletManager::WorkerCount; ++I)
    Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 0);
  ASSERT_TRUE(Gate.WaitForInside(TTaskletManager::WorkerCount));
  EXPECT_EQ(Job.Threads().size(), size_t(TTaskletManager::WorkerCount));
  Gate.Open();
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Periodic), 0, 1);
  EXPECT_TRUE(Periodic.WaitForRuns(3));
  Manager->RemoveTask(TaskletMethod<&TJob::Run>(&Periodic));
  const size_t Runs = Periodic.Times().size();
  Manager->RemoveTask(TaskletMethod<&TJob::Run>(&Periodic));
  EXPECT_EQ(Periodic.Times().size(), Runs);
}

TEST_F(TaskletThreads, RemoveTaskReturnsOnlyAfterTheRunCameBack)
{
  Gate.Close();
  Manager->AddTask(TaskletMethod<&TJob::Run>(&Job), 0, 1);
  ASSERT_TRUE(Gate.WaitForInside(1));
  auto Removed =
      std::async(std::launch::async, [&] { Manager->RemoveTask(TaskletMethod<&TJob::Run>(&Job)); });
  const auto Deadline = std::chrono::steady_clock::now() + Generous;
  while (Manager->WaitingRemoverCount() == 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Manager->WaitingRemoverCount(), 1);
  EXPECT_NE(Removed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Gate.Open();
  EXPECT_TRUE(Ready(Removed));
}

TEST(TaskletManagerInstance, CreatedOnFirstUseAndFreedOnRequest)
{
  TTaskletManager* First = &GetTaskletManager();
  EXPECT_EQ(&GetTaskletManager(), First);
  EXPECT_EQ(First->FreeQueue().GetCount(), TTaskletManager::ReserveCount);
  FreeTaskletManager();
  FreeTaskletManager();
  TTaskletManager& Second = GetTaskletManager();
  EXPECT_EQ(Second.FreeQueue().GetCount(), TTaskletManager::ReserveCount);
  FreeTaskletManager();
}

// An owner that publishes its own manager gets it from GetTaskletManager for
// as long as its guard lives; FreeTaskletManager never frees it.
TEST(TaskletManagerInstance, APublishedManagerServesWhileItsGuardLives)
{
  FreeTaskletManager();
  TTaskletManager Own;
  {
    TPublishGuard<TTaskletManager> Published(ProcessTaskletManager(), &Own);
    EXPECT_EQ(&GetTaskletManager(), &Own);
    FreeTaskletManager();
    EXPECT_EQ(&GetTaskletManager(), &Own);
  }
  TTaskletManager& Made = GetTaskletManager();
  EXPECT_NE(&Made, &Own);
  FreeTaskletManager();
  EXPECT_EQ(ProcessTaskletManager().Get(), nullptr);
}

} // namespace
} // namespace corvalin
