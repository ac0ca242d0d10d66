/*
 * Checks the table that counts refused logins per key and the delay worked out from such a count.
 * Time comes from a manual clock, so a day passes without waiting.
 */
#include "cli/failedlogins.h"

#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{
namespace
{

TEST(FailedLoginTable, CountsPerKeyAndForgetsOnSuccess)
{
  TManualClock Clock;
  TFailedLoginTable Table(Clock);
  EXPECT_EQ(Table.CountFailure("[SSHCLI] [bob@10.0.0.1]"), 1u);
  EXPECT_EQ(Table.CountFailure("[SSHCLI] [bob@10.0.0.1]"), 2u);
  EXPECT_EQ(Table.CountFailure("[SSHCLI] [bob@10.0.0.2]"), 1u);
  Table.Forget("[SSHCLI] [bob@10.0.0.1]");
  EXPECT_EQ(Table.Count("[SSHCLI] [bob@10.0.0.1]"), 0u);
  EXPECT_EQ(Table.Count("[SSHCLI] [bob@10.0.0.2]"), 1u);
}

TEST(FailedLoginTable, BoundedByLeastRecentlyRefusedAndForgottenAfterADay)
{
  TManualClock Clock;
  TFailedLoginTable Table(Clock, 3);
  Table.CountFailure("a");
  Table.CountFailure("b");
  Table.CountFailure("c");
  // This refusal makes "a" newer than "b", so "d" pushes out "b" from the full table.
  Table.CountFailure("a");
  Table.CountFailure("d");
  EXPECT_EQ(Table.Size(), 3u);
  EXPECT_EQ(Table.Count("b"), 0u);
  EXPECT_EQ(Table.Count("a"), 2u);
  Clock.Advance(TFailedLoginTable::ForgetAfterMs - 1);
  Table.CountFailure("c");
  // "a" and "d" now reach the limit exactly and are dropped, while "c" was refused 1 ms ago and
  // stays.
  Clock.Advance(1);
  EXPECT_EQ(Table.Count("a"), 0u);
  EXPECT_EQ(Table.Count("c"), 2u);
  EXPECT_EQ(Table.Size(), 1u);
}

TEST(FailedLoginTable, DelayGrowsPerRefusalUpToItsCap)
{
  struct TCase
  {
    uint32_t Count, Random, Delay;
  };
  // Each refusal adds 2500 ms, plus a random part of at most 999: 3 gives 7500 + 999 = 8499. The
  // sum stops at 30000, even for a count whose product would overflow 32 bits.
  for (const TCase& Case : {TCase{1, 0, 2500}, TCase{1, 999, 3499}, TCase{2, 500, 5500}, TCase{3, 999, 8499},
                            TCase{12, 0, 30000}, TCase{4000000000u, 999, 30000}, TCase{1, 5000, 3499}})
    EXPECT_EQ(TFailedLoginTable::DelayMs(Case.Count, Case.Random), Case.Delay)
        << Case.Count << " " << Case.Random;
}

} // namespace
} // namespace corvalin::test
