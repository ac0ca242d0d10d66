/*
 * Checks how CPU lists become 32-bit sets and how a thread is pinned to fixed or randomly drawn
 * CPUs. The fixture puts the random generator in a known state, so tests can expect exact draws,
 * and a test may override the CPU count to fix the draw range on any machine. Pinning runs on a
 * short-lived thread that reads its own affinity mask, while process-wide random state is checked
 * after the join. Where the outcome depends on real CPUs, the mask read at the start decides
 * whether a check applies.
 */
#include "foundation/cpuaffinity.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "foundation/randomgenerator.h"
#include "tests/support/seededrandom.h"

namespace corvalin
{
namespace
{

// Pinning acts on the calling thread, so every pinning test runs on a thread
// of its own; the CPU count and random state are restored afterwards.
class CPUAffinityTest : public ::testing::Test
{
protected:
  // The exact draws expected below hold only from this state, whatever ran before in the same
  // process.
  void SetUp() override { SetRandomState(InitialRandomState); }
  void TearDown() override
  {
    // Called for its effect, not its result: it replaces a count that a test forced with
    // SetCPUCount.
    GetOnlineCPUCount();
    SetRandomState(InitialRandomState);
  }

  template <class F>
  static void OnOwnThread(F Body)
  {
    // Joining at once keeps by-reference captures alive while Body runs. A GTEST_SKIP or ASSERT
    // inside Body returns from Body only, so code after this call still runs.
    std::thread(Body).join();
  }
};

cpu_set_t CurrentAffinity()
{
  cpu_set_t Set;
  // Cleared first because the result of the read below is ignored: a failed read then yields an
  // empty set rather than stray bits.
  CPU_ZERO(&Set);
  pthread_getaffinity_np(pthread_self(), sizeof(Set), &Set);
  return Set;
}

TEST_F(CPUAffinityTest, CPUSetsAreBuiltModulo32)
{
  struct Case
  {
    const char* Name;
    uint32_t Set, Expected;
  };
  // Bits are CPU numbers modulo 32: 33 lands on bit 1, and of 40 CPUs the last eight fall on bits
  // 0 to 7, which are already set.
  const Case Cases[] = {
      {"listed CPUs", CPUSetOf({0, 2, 5}), 0b100101u},
      {"CPU 33 is bit 1", CPUSetOf({33}), CPUSetOf({1})},
      {"CPU 31 is the top bit", CPUSetOf({31}), 0x80000000u},
      {"empty list", CPUSetOf({}), 0u},
      {"all but CPU 1 of 4", CPUSetExcluding(4, {1}), 0b1101u},
      {"excluding 33 clears bit 1", CPUSetExcluding(4, {33}), 0b1101u},
      {"excluding an absent CPU", CPUSetExcluding(2, {7}), 0b11u},
      {"one CPU excluding it", CPUSetExcluding(1, {0}), 0u},
      {"40 CPUs wrap onto 32 bits", CPUSetExcluding(40, {}), 0xFFFFFFFFu},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(C.Set, C.Expected) << C.Name;
}

TEST_F(CPUAffinityTest, OnlineCountComesFromTheSystem)
{
  EXPECT_EQ(GetOnlineCPUCount(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(GetCPUCount(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  // A count of zero is raised to one, so a draw range is never empty.
  SetCPUCount(0);
  EXPECT_EQ(GetCPUCount(), 1);
}

TEST_F(CPUAffinityTest, RandomExcludingRefusesWhenTheListCoversEveryCPU)
{
  SetCPUCount(2);
  OnOwnThread(
      []
      {
        const cpu_set_t Before = CurrentAffinity();
        // With both CPUs listed no draw could ever be accepted, so the refusal has to come before
        // drawing.
        EXPECT_EQ(PinThreadToRandomCPUExcluding({0, 1}), -1);
        const cpu_set_t After = CurrentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&Before, &After));
      });
  EXPECT_EQ(GetRandomState(), InitialRandomState) << "no draw was made";
}

TEST_F(CPUAffinityTest, RandomExcludingDrawsAgainOverListedCPUs)
{
  // From the start-up state the draws over [0, 4) are 1, then 2.
  SetCPUCount(4);
  OnOwnThread(
      []
      {
        const cpu_set_t Before = CurrentAffinity();
        // The first draw, 1, is listed and rejected; the second, 2, is returned even on a machine
        // without CPU 2, hence the condition on the mask check.
        EXPECT_EQ(PinThreadToRandomCPUExcluding({1}), 2);
        if (CPU_ISSET(2, &Before))
        {
          const cpu_set_t After = CurrentAffinity();
          EXPECT_EQ(CPU_COUNT(&After), 1);
          EXPECT_TRUE(CPU_ISSET(2, &After));
        }
      });
}

TEST_F(CPUAffinityTest, RandomOfReturnsTheIndex)
{
  OnOwnThread(
      []
      {
        const cpu_set_t Allowed = CurrentAffinity();
        if (!CPU_ISSET(0, &Allowed))
          GTEST_SKIP() << "CPU 0 is not ours";
        // The first draw over [0, 3) is 1.
        EXPECT_EQ(PinThreadToRandomCPUOf({0, 0, 0}), 1);
        const cpu_set_t After = CurrentAffinity();
        EXPECT_TRUE(CPU_ISSET(0, &After));
        EXPECT_EQ(CPU_COUNT(&After), 1);
      });
}

TEST_F(CPUAffinityTest, RandomOfAnEmptyListChangesNothing)
{
  OnOwnThread(
      []
      {
        const cpu_set_t Before = CurrentAffinity();
        // -1 cannot be mistaken for a list index.
        EXPECT_EQ(PinThreadToRandomCPUOf({}), -1);
        const cpu_set_t After = CurrentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&Before, &After));
      });
}

TEST_F(CPUAffinityTest, PinningAppliesTheSet)
{
  OnOwnThread(
      []
      {
        const cpu_set_t Allowed = CurrentAffinity();
        if (!CPU_ISSET(0, &Allowed))
          GTEST_SKIP() << "CPU 0 is not ours";
        PinThreadToCPUs({0});
        cpu_set_t After = CurrentAffinity();
        EXPECT_EQ(CPU_COUNT(&After), 1);
        EXPECT_TRUE(CPU_ISSET(0, &After));

        if (!CPU_ISSET(1, &Allowed))
          return;
        SetCPUCount(2);
        // Of the two CPUs only 1 remains. The thread sits on CPU 0 by now, so the pin must not be
        // limited to its current mask.
        PinThreadExcludingCPUs({0});
        After = CurrentAffinity();
        EXPECT_EQ(CPU_COUNT(&After), 1);
        EXPECT_TRUE(CPU_ISSET(1, &After));
      });
}

// A daemon started with taskset stays on the CPUs it was given: a pin to a
// CPU outside them leaves the thread where it was.
TEST_F(CPUAffinityTest, PinningStaysWithinTheCPUsTheDaemonWasStartedOn)
{
  OnOwnThread(
      []
      {
        const cpu_set_t Allowed = CurrentAffinity();
        if (!CPU_ISSET(0, &Allowed) || !CPU_ISSET(1, &Allowed))
          GTEST_SKIP() << "CPUs 0 and 1 are not both ours";
        cpu_set_t OnlyZero;
        CPU_ZERO(&OnlyZero);
        CPU_SET(0, &OnlyZero);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(OnlyZero), &OnlyZero), 0);
        // Has to follow the narrowing to CPU 0: the expectations below take that mask as the start
        // set.
        GetOnlineCPUCount();

        PinThreadToCPUs({1});
        cpu_set_t After = CurrentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&After, &OnlyZero)) << "a pin outside the start set";

        PinThreadExcludingCPUs({1});
        After = CurrentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&After, &OnlyZero)) << "all but CPU 1 within the start set";

        PinThreadToCPUs({0, 1});
        After = CurrentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&After, &OnlyZero)) << "CPU 1 dropped from a set that holds 0";
      });
}

TEST_F(CPUAffinityTest, ChoicesComeFromTheSourceTheyAreGiven)
{
  SetCPUCount(8);
  for (uint32_t Seed : {1u, 77u, 123456u})
  {
    TSeededRandom Random(Seed);
    TSeededRandom Replay(Seed);
    OnOwnThread(
        [&]
        {
          // Five equal entries give a draw range of five while naming only CPU 0, so the index is
          // told apart from the CPU number.
          const int32_t Index = PinThreadToRandomCPUOf({0, 0, 0, 0, 0}, Random);
          const int32_t CPU = PinThreadToRandomCPUExcluding({}, Random);
          // Replay shares the seed and must draw in the same order, first over five entries, then
          // over eight CPUs.
          EXPECT_EQ(Index, static_cast<int32_t>(Replay.NextInRange(0, 5))) << Seed;
          EXPECT_EQ(CPU, static_cast<int32_t>(Replay.NextInRange(0, 8))) << Seed;
        });
    // One draw per call: the empty exclusion list never forces a second try.
    EXPECT_EQ(Random.Draws.size(), 2u);
  }
  EXPECT_EQ(GetRandomState(), InitialRandomState) << "the process-wide generator was not drawn";
}

} // namespace
} // namespace corvalin
