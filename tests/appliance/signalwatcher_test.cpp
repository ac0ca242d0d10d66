#include "appliance/signalwatcher.h"
#include "foundation/monotonicclock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvalin
{

namespace
{

// Only keeps a broken test from hanging.
constexpr auto SignalHangGuard = std::chrono::seconds(60);

class TReceived
{
public:
  void Add(int Signal)
  {
    std::lock_guard G(FMutex);
    FSignals.push_back(Signal);
    FThreads.push_back(pthread_self());
    FChanged.notify_all();
  }
  bool WaitForCount(size_t Count)
  {
    std::unique_lock G(FMutex);
    return FChanged.wait_for(G, SignalHangGuard, [&] { return FSignals.size() >= Count; });
  }
  std::vector<int> Signals()
  {
    std::lock_guard G(FMutex);
    return FSignals;
  }
  std::vector<pthread_t> Threads()
  {
    std::lock_guard G(FMutex);
    return FThreads;
  }

private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<int> FSignals;
  std::vector<pthread_t> FThreads;
};

void (*CurrentHandler(int Signal))(int)
{
  struct sigaction Action = {};
  sigaction(Signal, nullptr, &Action);
  return Action.sa_handler;
}

} // namespace

TEST(SignalWatcher, RealSignalsReachTheHandlerOnItsOwnThreadInOrder)
{
  TReceived Received;
  TSignalWatcher Watcher({SIGUSR1, SIGUSR2}, [&](int Signal) { Received.Add(Signal); });
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_TRUE(Received.WaitForCount(2));
  EXPECT_EQ(Received.Signals(), (std::vector<int>{SIGUSR2, SIGUSR1}));
  for (pthread_t Thread : Received.Threads())
  {
    EXPECT_FALSE(pthread_equal(Thread, pthread_self())) << "ran in signal context on the raising thread";
    EXPECT_TRUE(pthread_equal(Thread, Watcher.Handle()));
  }
}

TEST(SignalWatcher, PreviousHandlersComeBack)
{
  auto Ignore = SIG_IGN;
  struct sigaction Previous = {}, Ignoring = {};
  Ignoring.sa_handler = Ignore;
  sigaction(SIGUSR1, &Ignoring, &Previous);
  {
    TSignalWatcher Watcher({SIGUSR1}, [](int) {});
    EXPECT_NE(CurrentHandler(SIGUSR1), Ignore);
  }
  EXPECT_EQ(CurrentHandler(SIGUSR1), Ignore);
  sigaction(SIGUSR1, &Previous, nullptr);
}

TEST(SignalWatcher, OnlyOneAtATime)
{
  TSignalWatcher First({}, [](int) {});
  EXPECT_THROW(TSignalWatcher({}, [](int) {}), std::logic_error);
}

TEST(SignalWatcher, AThrowingHandlerDoesNotEndTheWatcher)
{
  TReceived Received;
  TSignalWatcher Watcher({},
                         [&](int Signal)
                         {
                           Received.Add(Signal);
                           if (Signal == SIGUSR1)
                             throw std::runtime_error("bad signal");
                         });
  TSignalWatcher::Notify(SIGUSR1);
  TSignalWatcher::Notify(SIGUSR2);
  ASSERT_TRUE(Received.WaitForCount(2));
  EXPECT_EQ(Received.Signals(), (std::vector<int>{SIGUSR1, SIGUSR2}));
}

TEST(SignalWatcher, DeadlineRunsOnceAfterItsDelay)
{
  TReceived Fired;
  TSignalWatcher Watcher({}, [](int) {});
  // Measured on the clock the watcher counts in: whole milliseconds, so a
  // finer clock could see the deadline up to one millisecond early.
  const int64_t Start = GetMonotonicMilliseconds();
  Watcher.SetDeadline(20, [&] { Fired.Add(0); });
  ASSERT_TRUE(Fired.WaitForCount(1));
  EXPECT_GE(GetMonotonicMilliseconds() - Start, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Fired.Signals().size(), 1u);
}

} // namespace corvalin
