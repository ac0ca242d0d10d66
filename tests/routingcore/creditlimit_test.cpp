/*
 * Checks the credit limit and the memory floor against worked figures.
 */
#include "routingcore/creditlimit.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(WANOptimizerCreditLimit, FollowsTheFreeMemoryAboveTheFloor)
{
  // The floor wins over the cache: 100 MiB free and 500 cached would give 600 / 5 = 120, but the
  // limit is 0.
  struct TCase
  {
    int64_t FreeMiB, FloorMiB, PacketCacheKB;
    int32_t Limit;
  } cases[] = {
      {3000, 286, 500 * 1024, 500}, // (3000 + 500) / 5 = 700, capped
      {286, 286, 0, 0},             // at the floor
      {100, 286, 500 * 1024, 0},
      {1000, 286, 250 * 1024, 250},
      {287, 286, 1023, 57},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(WANOptimizerCreditLimitFor(c.FreeMiB, c.FloorMiB, c.PacketCacheKB), c.Limit) << c.FreeMiB;
}

TEST(WANOptimizerCreditLimit, FloorIsSevenPercentOfTheMemoryAtLeastForty)
{
  EXPECT_EQ(MemoryFloorMiB(4096), 286);
  // 7% of 512 is 35.84, below the minimum of 40.
  EXPECT_EQ(MemoryFloorMiB(512), 40);
  EXPECT_EQ(MemoryFloorMiB(0), 40);
}

} // namespace
} // namespace corvalin
