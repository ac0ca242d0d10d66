#include "foundation/vthreadtracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "foundation/vthread.h"
#include "tests/support/manualclock.h"

namespace corvalin
{
namespace
{

// A thread object that is never started: the tracker only sees pointers.
class TIdleThread : public TVThread
{
public:
  explicit TIdleThread(TVThreadTracker* Tracker = nullptr) : TVThread("TIdleThread", Tracker) {}

protected:
  void Execute() override {}
};

TEST(VThreadTrackerTest, UpdateAppliesAddsThenRemoves)
{
  TVThreadTracker Tracker;
  TIdleThread A, B, C;
  Tracker.Add(&A);
  Tracker.Add(&B);
  Tracker.Add(&A);
  EXPECT_EQ(Tracker.GetCount(), 0) << "nothing counts before Update";
  Tracker.Update();
  EXPECT_EQ(Tracker.GetCount(), 2);

  // Added and removed between two updates: gone afterwards.
  Tracker.Add(&C);
  Tracker.Remove(&C);
  Tracker.Remove(&A);
  Tracker.Update();
  EXPECT_EQ(Tracker.GetCount(), 1);

  Tracker.Remove(&A); // absent: ignored
  Tracker.Update();
  EXPECT_EQ(Tracker.GetCount(), 1);
}

TEST(VThreadTrackerTest, FreedThreadLeavesItsTracker)
{
  TVThreadTracker Tracker;
  {
    TIdleThread Thread(&Tracker);
    Tracker.Add(&Thread);
    Tracker.Update();
    EXPECT_EQ(Tracker.GetCount(), 1);
  }
  Tracker.Update();
  EXPECT_EQ(Tracker.GetCount(), 0);
}

TEST(VThreadTrackerTest, TerminateAllReachesEveryLiveThread)
{
  TVThreadTracker Tracker;
  TIdleThread A, B, Pending;
  Tracker.Add(&A);
  Tracker.Add(&B);
  Tracker.Update();
  Tracker.Add(&Pending);
  Tracker.TerminateAll();
  EXPECT_TRUE(A.Terminated());
  EXPECT_TRUE(B.Terminated());
  EXPECT_TRUE(Pending.Terminated()) << "announcements are applied first";
}

TEST(VThreadTrackerTest, TerminateAndWaitAllOnAnEmptyTrackerSleepsOnce)
{
  TManualClock Clock;
  TVThreadTracker Tracker(Clock);
  Tracker.TerminateAndWaitAll();
  EXPECT_EQ(Clock.Sleeps, std::vector<uint32_t>{100});
}

// A self-freeing client thread as a listener starts them: the owner updates,
// adds and starts it. It either loops until terminated or ends at once.
class TClientThread : public TVThread
{
public:
  TClientThread(TVThreadTracker& Tracker, std::atomic<int>& Alive, bool Loops)
      : TVThread("TClientThread", &Tracker), FAlive(Alive), FLoops(Loops)
  {
    FAlive.fetch_add(1);
  }
  ~TClientThread() override { FAlive.fetch_sub(1); }

  static void Spawn(TVThreadTracker& Tracker, std::atomic<int>& Alive, bool Loops)
  {
    auto Thread = std::make_unique<TClientThread>(Tracker, Alive, Loops);
    Tracker.Update();
    Tracker.Add(Thread.get());
    ASSERT_TRUE(TVThread::StartFreeOnTerminate(std::move(Thread)));
  }

protected:
  void Execute() override
  {
    SetStarted();
    while (FLoops && !Terminated())
      Sleep(1);
  }

private:
  std::atomic<int>& FAlive;
  const bool FLoops;
};

TEST(VThreadTrackerTest, TerminateAndWaitAllWaitsForSelfFreeingThreads)
{
  TVThreadTracker Tracker;
  std::atomic<int> Alive{0};
  for (int I = 0; I < 5; ++I)
    TClientThread::Spawn(Tracker, Alive, true);
  Tracker.Update();
  EXPECT_EQ(Tracker.GetCount(), 5);
  Tracker.TerminateAndWaitAll();
  EXPECT_EQ(Tracker.GetCount(), 0);
  EXPECT_EQ(Alive.load(), 0) << "a thread leaves its tracker only once it is freed";
}

// Threads that end on their own while the owner terminates the rest: the
// owner must never reach a thread that is already freed (the sanitizer build
// catches a use after free here).
TEST(VThreadTrackerTest, TerminateAllRacesWithThreadsFreeingThemselves)
{
  TVThreadTracker Tracker;
  std::atomic<int> Alive{0};
  for (int Round = 0; Round < 200; ++Round)
  {
    TClientThread::Spawn(Tracker, Alive, false);
    Tracker.TerminateAll();
  }
  Tracker.TerminateAndWaitAll();
  EXPECT_EQ(Tracker.GetCount(), 0);
  EXPECT_EQ(Alive.load(), 0);
}

} // namespace
} // namespace corvalin
