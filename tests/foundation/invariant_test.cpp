/*
 * Checks what CORVALIN_ASSERT does when its condition holds and when it breaks, through one helper
 * that contains the assertion. With NDEBUG a failure is counted, logged and survived; without it
 * the process ends.
 */
#include "foundation/invariant.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

int32_t Checked(int32_t Index, int32_t Count)
{
  // Both failing calls break at this one place, which is why two failures give a single log entry.
  if (!CORVALIN_ASSERT(Index < Count))
    return -1;
  return Index;
}

TEST(Invariant, AHoldingConditionPassesThrough)
{
  const uint64_t Before = InvariantFailures();
  EXPECT_EQ(Checked(2, 3), 2);
  EXPECT_EQ(InvariantFailures(), Before);
}

#ifdef NDEBUG
// The daemon goes on: the first failure of a place is logged, later ones
// are only counted.
TEST(Invariant, ABrokenInvariantIsLoggedOncePerPlaceAndCounted)
{
  test::TCaptureLog Log;
  // The count is compared with its earlier value, since other tests may have raised it.
  const uint64_t Before = InvariantFailures();
  EXPECT_EQ(Checked(3, 3), -1);
  EXPECT_EQ(Checked(4, 3), -1);
  EXPECT_EQ(InvariantFailures(), Before + 2);
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsCritical);
  EXPECT_NE(Log.Entries()[0].second.find("invariant_test.cpp:"), std::string::npos);
  EXPECT_NE(Log.Entries()[0].second.find(": Index < Count"), std::string::npos);
}
#else
TEST(InvariantDeathTest, ABrokenInvariantEndsADebugBuild)
{
  EXPECT_DEATH(Checked(3, 3), "Invariant failed at .*invariant_test.cpp:[0-9]+: Index < Count");
}
#endif

} // namespace
} // namespace corvalin
