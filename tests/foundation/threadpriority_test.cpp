#include "foundation/threadpriority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace corvalin
{
namespace
{

// A nice value changes one thread only; each case runs on a thread of its
// own so the test runner's thread keeps its priority.
template <class F>
void OnOwnThread(F Body)
{
  std::thread Thread(Body);
  Thread.join();
}

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndRestoresIt)
{
  const int32_t RunnerNice = CurrentThreadNice();
  const id_t Runner = static_cast<id_t>(gettid());
  OnOwnThread(
      [RunnerNice, Runner]
      {
        const int32_t Former = CurrentThreadNice();
        if (Former > 9)
          GTEST_SKIP() << "threads start at nice " << Former;
        {
          const TLowerThreadPriority Lower(10);
          EXPECT_TRUE(Lower.Lowered());
          EXPECT_EQ(CurrentThreadNice(), Former + 10);
          // Another thread of the process keeps its own value.
          EXPECT_EQ(getpriority(PRIO_PROCESS, Runner), RunnerNice);
        }
        // Raising a priority again needs the right to; without it the
        // thread stays lower, which the class allows.
        if (geteuid() == 0)
          EXPECT_EQ(CurrentThreadNice(), Former);
      });
  EXPECT_EQ(CurrentThreadNice(), RunnerNice);
}

TEST(ThreadPriority, StopsAtTheLowestAndIgnoresNegativeSteps)
{
  struct TCase
  {
    int32_t Start;
    int32_t Steps;
    int32_t Expected;
    bool Lowered;
  };
  const TCase Cases[] = {
      {15, 10, 19, true}, // capped at the lowest
      {19, 10, 19, false},
      {12, 0, 12, false},
      {12, -5, 12, false}, // never raised by a negative step
  };
  for (const TCase& Case : Cases)
  {
    OnOwnThread(
        [&Case]
        {
          ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), Case.Start), 0);
          {
            const TLowerThreadPriority Lower(Case.Steps);
            EXPECT_EQ(Lower.Lowered(), Case.Lowered) << Case.Start << " " << Case.Steps;
            EXPECT_EQ(CurrentThreadNice(), Case.Expected) << Case.Start << " " << Case.Steps;
          }
          if (geteuid() == 0 || !Case.Lowered)
            EXPECT_EQ(CurrentThreadNice(), Case.Start);
        });
  }
}

} // namespace
} // namespace corvalin
