/*
 * Checks how a lifetime manager takes ownership of objects and threads and frees them newest
 * first, past double registrations, throwing destructors and threads that do not stop. Helper
 * objects note their end in the fixture's Freed list, whose order is the main evidence. Running
 * threads are stopped in two steps: TerminateThreads asks them to end, then FreeAll waits for a
 * thread in its turn and frees it once finished. The waits go through an injected clock, so they
 * can be counted.
 */
#include "foundation/lifetimemanager.h"

#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

using test::TCaptureLog;

// Notes its name in a shared list when it is freed.
class TService
{
public:
  // The list is held by reference and written from the destructor, so it must outlive the object.
  TService(std::string Name, std::vector<std::string>& Freed) : FName(std::move(Name)), FFreed(Freed) {}
  virtual ~TService() { FFreed.push_back(FName); }

private:
  std::string FName;
  std::vector<std::string>& FFreed;
};

class TDerivedService : public TService
{
public:
  using TService::TService;
};

class TFailingService
{
public:
  // Without noexcept(false) the throw would end the process, as destructors do not let exceptions
  // out by default.
  ~TFailingService() noexcept(false) { throw std::runtime_error("boom"); }
};

// Stops on Terminate unless told to ignore it; then only Release stops it.
class TLinkControlThread : public TVThread
{
public:
  TLinkControlThread(std::vector<std::string>& Freed, bool IgnoresTerminate = false)
      : TVThread("TLinkControlThread"), FFreed(Freed), FIgnoresTerminate(IgnoresTerminate)
  {
  }
  ~TLinkControlThread() override
  {
    // The state is read before the lines below stop the thread, so it tells how far the thread was
    // when its deletion began. WaitFor then keeps the members alive until the thread is done with
    // them.
    FFreed.push_back(Finished() ? "finished thread" : Suspended() ? "suspended thread" : "running thread");
    Release = true;
    Terminate();
    WaitFor();
  }
  std::atomic<bool> Release{false};

protected:
  void Execute() override
  {
    SetStarted();
    // Terminate alone ends the loop of a normal thread; one that ignores it runs until Release is
    // set, which its destructor does.
    while (!Release && (FIgnoresTerminate || !Terminated()))
      Sleep(1);
  }

private:
  std::vector<std::string>& FFreed;
  bool FIgnoresTerminate;
};

class LifetimeManager : public ::testing::Test
{
protected:
  // Clock and Freed are declared before Manager, so they still exist while it is destroyed.
  TManualClock Clock;
  std::vector<std::string> Freed;
  TLifetimeManager Manager{Clock};
};

TEST_F(LifetimeManager, FreesNewestFirst)
{
  Manager.Adopt(std::make_unique<TService>("A", Freed), "A");
  Manager.Adopt(std::make_unique<TService>("B", Freed), "B");
  Manager.Adopt(std::make_unique<TService>("C", Freed), "C");
  Manager.FreeAll();
  EXPECT_EQ(Freed, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(Manager.Entries().empty());
}

TEST_F(LifetimeManager, AnEmptyNameBecomesTheClassName)
{
  std::unique_ptr<TService> AsBase = std::make_unique<TDerivedService>("x", Freed);
  // Make creates and registers in one step, so the thread is entry 0 although AsBase was created
  // earlier. It is not started, hence "suspended thread" at the end.
  TLinkControlThread& Thread = Manager.Make<TLinkControlThread>(Freed);
  TService& Adopted = Manager.Adopt(std::move(AsBase));
  Manager.Adopt(std::make_unique<TService>("y", Freed), "Settings");
  // A null pointer is refused and leaves no entry, as the count of three shows.
  EXPECT_THROW(Manager.Adopt(std::unique_ptr<TService>()), std::invalid_argument);
  ASSERT_EQ(Manager.Entries().size(), 3u);
  EXPECT_EQ(Manager.Entries()[0].Name, "TLinkControlThread");
  EXPECT_EQ(Manager.Entries()[0].Thread, &Thread);
  // The name follows the real type of the object, not the TService pointer it was handed over
  // with.
  EXPECT_EQ(Manager.Entries()[1].Name, "TDerivedService");
  EXPECT_EQ(Manager.Entries()[1].Obj, &Adopted);
  EXPECT_EQ(Manager.Entries()[2].Name, "Settings");
  Manager.FreeAll();
  EXPECT_TRUE(Manager.Entries().empty());
  EXPECT_EQ(Freed, (std::vector<std::string>{"y", "x", "suspended thread"}));
}

TEST_F(LifetimeManager, AnObjectRegisteredTwiceIsFreedOnce)
{
  TCaptureLog Capture;
  // A caller's mistake that the manager survives: one object handed over twice.
  auto* Twice = new TService("twice", Freed);
  Manager.Adopt(std::unique_ptr<TService>(Twice), "First name");
  Manager.Adopt(std::make_unique<TService>("other", Freed), "Other");
  Manager.Adopt(std::unique_ptr<TService>(Twice), "Second name");
  Manager.FreeAll();
  // The object goes in its newer place, before "other"; it is not freed again for its older entry,
  // and the log carries the newer name.
  EXPECT_EQ(Freed, (std::vector<std::string>{"twice", "other"}));
  ASSERT_EQ(Capture.Entries().size(), 1u);
  EXPECT_EQ(Capture.Entries()[0].first, lsError);
  EXPECT_EQ(Capture.Entries()[0].second, "[Terminate] DOUBLE FREE Second name");
}

TEST_F(LifetimeManager, AFailingDestructorDoesNotStopTheTeardown)
{
  TCaptureLog Capture;
  auto* Failing = new TFailingService;
  Manager.Adopt(std::unique_ptr<TFailingService>(Failing));
  Manager.Adopt(std::make_unique<TService>("older", Freed), "Older");
  // FreeAll starts with this entry, whose destructor throws, goes on to "older", and then meets
  // the same address again in the oldest entry.
  Manager.Adopt(std::unique_ptr<TFailingService>(Failing));
  Manager.FreeAll();
  EXPECT_EQ(Freed, std::vector<std::string>{"older"});
  EXPECT_TRUE(Manager.Entries().empty());
  // Its memory went with the failed destructor: it is not freed again.
  EXPECT_EQ(Capture.Messages(), (std::vector<std::string>{"[Terminate] Failed to free TFailingService: boom",
                                                          "[Terminate] DOUBLE FREE TFailingService"}));
}

TEST_F(LifetimeManager, ThreadsAreTerminatedThenFreedOnceFinished)
{
  // Makes a sleep on the manual clock take real time, so that the running threads get a chance to
  // finish between attempts.
  Clock.OnSleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  auto Older = TVThread::CreateRunning<TLinkControlThread>(Freed);
  auto Newer = TVThread::CreateRunning<TLinkControlThread>(Freed);
  TLinkControlThread* OlderThread = Older.get();
  Manager.Adopt(std::move(Older));
  Manager.Adopt(std::make_unique<TService>("service", Freed), "Service");
  Manager.Adopt(std::move(Newer));
  EXPECT_FALSE(OlderThread->Terminated());
  Manager.TerminateThreads();
  EXPECT_TRUE(OlderThread->Terminated());
  Manager.FreeAll();
  EXPECT_EQ(Freed, (std::vector<std::string>{"finished thread", "service", "finished thread"}));
  EXPECT_LT(Clock.Sleeps.size(), size_t(TLifetimeManager::ThreadFreeAttempts));
}

// Waits 1000 × 10 ms of the injected clock, then leaves the thread alone.
TEST_F(LifetimeManager, AThreadThatIgnoresTerminateIsLeftAllocated)
{
  // The raw pointer is kept because the manager gives this thread up and the test must delete it.
  TLinkControlThread* Stuck = TVThread::CreateRunning<TLinkControlThread>(Freed, true).release();
  Manager.Adopt(std::make_unique<TService>("older", Freed), "Older");
  Manager.Adopt(std::unique_ptr<TLinkControlThread>(Stuck));
  Manager.TerminateThreads();
  Manager.FreeAll();
  ASSERT_EQ(Freed, std::vector<std::string>{"older"});
  EXPECT_EQ(Clock.Sleeps, std::vector<uint32_t>(TLifetimeManager::ThreadFreeAttempts,
                                                TLifetimeManager::ThreadFreeInterval));
  EXPECT_FALSE(Stuck->Finished());
  EXPECT_TRUE(Manager.Entries().empty());
  // The destructor sets Release, which ends the loop, and waits for the thread while Freed still
  // exists.
  delete Stuck;
}

// Whoever explains a stop that hangs learns the object before the wait for it
// begins: the stuck thread is named with no sleep spent on it yet, and each
// name comes after the newer objects are gone.
TEST_F(LifetimeManager, TheObserverHearsEachObjectBeforeItIsWaitedForOrFreed)
{
  TLinkControlThread* Stuck = TVThread::CreateRunning<TLinkControlThread>(Freed, true).release();
  Manager.Adopt(std::make_unique<TService>("older", Freed), "Older");
  Manager.Adopt(std::unique_ptr<TLinkControlThread>(Stuck));
  Manager.Adopt(std::make_unique<TService>("newer", Freed), "Newer");
  struct TSeen
  {
    std::string Name;
    std::vector<std::string> FreedBefore;
    size_t SleepsBefore;
  };
  std::vector<TSeen> Seen;
  Manager.SetFreeingObserver(
      [&](const std::string& Name) {
        // Copies the list and the sleep count as they are at this moment; looking after FreeAll
        // would show the final state.
        Seen.push_back({Name, Freed, Clock.Sleeps.size()});
      });
  Manager.TerminateThreads();
  Manager.FreeAll();
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Name, "Newer");
  EXPECT_TRUE(Seen[0].FreedBefore.empty());
  EXPECT_EQ(Seen[1].Name, "TLinkControlThread");
  EXPECT_EQ(Seen[1].FreedBefore, std::vector<std::string>{"newer"});
  EXPECT_EQ(Seen[1].SleepsBefore, 0u);
  EXPECT_EQ(Seen[2].Name, "Older");
  // The whole wait for the stuck thread lies between its announcement and this one.
  EXPECT_EQ(Seen[2].SleepsBefore, size_t(TLifetimeManager::ThreadFreeAttempts));
  delete Stuck;
}

} // namespace
} // namespace corvalin
