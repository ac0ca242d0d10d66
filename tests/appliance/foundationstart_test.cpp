/*
 * Checks what constructing TFoundationStart leaves behind: the directories, the CPU count and a
 * timestamp rate fit for measuring milliseconds. Both tests put TTestPaths in place before the
 * start.
 */
#include "appliance/foundationstart.h"
#include "foundation/cpuaffinity.h"
#include "foundation/monotonicclock.h"
#include "foundation/programpaths.h"
#include "foundation/timestamps.h"
#include "tests/appliance/testpaths.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

namespace corvalin::test
{

namespace
{

TEST(FoundationStart, MakesTheDirectoriesAndReadsTheCPUCount)
{
  TTestPaths Paths;
  std::filesystem::remove_all(Paths.Path("etc"));
  // Set to 1 first, so on a machine with more processors the later comparison passes only if the
  // start has read the count.
  SetCPUCount(1);
  {
    TFoundationStart Start;
    for (const std::string& Directory :
         {ConfigDirectory(), LogDirectory(), WebDirectory(), DatabaseDirectory()})
      EXPECT_TRUE(DirectoryExists(Directory)) << Directory;
    EXPECT_EQ(GetCPUCount(), get_nprocs()) << "pinning would only ever see CPU 0";
  }
  SetCPUCount(1);
}

TEST(FoundationStart, PacketPathTimersCountRealMilliseconds)
{
  TTestPaths Paths;
  TFoundationStart Start;
  // The tune thread's first measurement is in place once the start returns;
  // later ones only refine it.
  TTimestampAccumulator Acc;
  StartTimestampAccumulator(Acc);
  SleepMilliseconds(20);
  // The bounds are wide because a 20 ms sleep may overrun on a busy machine.
  const uint64_t Elapsed = GetElapsedTimestampMilliseconds(Acc, false);
  EXPECT_GE(Elapsed, 10u);
  EXPECT_LT(Elapsed, 10000u) << "a counter rate of 1 tick per ms reads the pause as millions of ms";
}

} // namespace

} // namespace corvalin::test
