#include "foundation/eventobject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace corvalin
{
namespace
{

void WaitUntil(const std::function<bool()>& Condition)
{
  while (!Condition())
    std::this_thread::yield();
}

TEST(EventObject, ManualResetStaysSignalledUntilReset)
{
  TEventObject event(true, false, "manual");
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
  event.SetEvent();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(event.WaitFor(10), wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
  EXPECT_EQ(event.Name(), "manual");
}

TEST(EventObject, AutomaticResetAnswersOnceThenTimesOut)
{
  TEventObject initiallySet(false, true);
  EXPECT_EQ(initiallySet.WaitFor(0), wrSignaled);
  EXPECT_EQ(initiallySet.WaitFor(10), wrTimeout);

  TEventObject event(false, false);
  event.SetEvent();
  event.SetEvent(); // signals do not add up
  EXPECT_EQ(event.WaitFor(10), wrSignaled);
  EXPECT_EQ(event.WaitFor(10), wrTimeout);
  EXPECT_EQ(event.WaiterCount(), 0);
}

TEST(EventObject, SetFromAnotherThreadWakesAnUnlimitedWait)
{
  TEventObject event(false, false);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.WaitFor(InfiniteTimeout); });
  WaitUntil([&] { return event.WaiterCount() == 1; });
  event.SetEvent();
  waiter.join();
  EXPECT_EQ(result, wrSignaled);
}

// One automatic-reset signal releases exactly one of two waiters; the other
// stays until the event is destroyed and then leaves with wrAbandoned.
TEST(EventObject, AutomaticResetWakesOneWaiterAndDestroyAbandonsTheRest)
{
  auto event = std::make_unique<TEventObject>(false, false);
  std::atomic<int> signalled{0}, abandoned{0}, finished{0};
  auto wait = [&]
  {
    TEventWaitResult r = event->WaitFor(InfiniteTimeout);
    if (r == wrSignaled)
      ++signalled;
    if (r == wrAbandoned)
      ++abandoned;
    ++finished;
  };
  std::thread a(wait), b(wait);
  WaitUntil([&] { return event->WaiterCount() == 2; });
  event->SetEvent();
  WaitUntil([&] { return finished == 1; });
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(event->WaiterCount(), 1);
  event.reset(); // returns only after the remaining waiter has left WaitFor
  a.join();
  b.join();
  // The waiter counts itself finished after WaitFor returned, which may be
  // after the destructor did: look only once both threads are joined.
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(abandoned, 1);
}

TEST(EventObject, ManualResetWakesEveryWaiter)
{
  TEventObject event(true, false);
  std::atomic<int> signalled{0};
  std::thread waiters[3];
  for (auto& t : waiters)
    t = std::thread([&] { signalled += event.WaitFor(InfiniteTimeout) == wrSignaled; });
  WaitUntil([&] { return event.WaiterCount() == 3; });
  event.SetEvent();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(signalled, 3);
}

} // namespace
} // namespace corvalin
