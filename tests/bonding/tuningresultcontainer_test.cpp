/*
 * Checks a bounded, doubly linked record of tried speeds, held in ascending order and addressed by
 * node index. Looking up a speed also makes its node the current one, and successes and failures
 * are then counted on that node, so each test calls FindOrInsert before it records. The tests
 * cover order and rounding, the counters, and a full record.
 */
#include "bonding/tuningresultcontainer.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalin
{
namespace
{

// Walks the links both ways and returns the speeds in ascending order. The backward walk inserts
// at the front, so both lists compare directly; a mismatch fails the calling test without stopping
// it.
std::vector<uint32_t> Speeds(const TTuningResultContainer& Results)
{
  std::vector<uint32_t> out;
  for (int32_t n = Results.Lowest(); n != TTuningResultContainer::None; n = Results.HigherOf(n))
    out.push_back(Results.Node(n).Speed);
  // The backward links agree.
  std::vector<uint32_t> back;
  for (int32_t n = Results.Highest(); n != TTuningResultContainer::None; n = Results.LowerOf(n))
    back.insert(back.begin(), Results.Node(n).Speed);
  EXPECT_EQ(out, back);
  return out;
}

TEST(TuningResultContainerTest, KeepsTheSpeedsSortedInStepsOfFive)
{
  TTuningResultContainer results;
  EXPECT_EQ(Speeds(results), std::vector<uint32_t>{64});
  // Speeds round down to a multiple of five, not to the nearest: 1003 becomes 1000, where the
  // nearest would be 1005.
  const int32_t n = results.FindOrInsert(1003);
  EXPECT_EQ(results.Current(), n);
  EXPECT_EQ(results.Node(n).Speed, 1000u);
  EXPECT_EQ(results.Node(n).Successes + results.Node(n).Failures, 0u);
  EXPECT_EQ(Speeds(results), (std::vector<uint32_t>{64, 1000}));

  // From the current node down, up, and to either end.
  results.FindOrInsert(500);
  results.FindOrInsert(2004);
  results.FindOrInsert(12);
  results.FindOrInsert(750);
  EXPECT_EQ(Speeds(results), (std::vector<uint32_t>{10, 64, 500, 750, 1000, 2000}));
  EXPECT_EQ(results.Node(results.Lowest()).Speed, 10u);
  EXPECT_EQ(results.Node(results.Highest()).Speed, 2000u);
  // Found, not inserted again.
  const int32_t count = results.Count();
  EXPECT_EQ(results.FindOrInsert(1004), n);
  const int32_t n500 = results.FindOrInsert(500);
  EXPECT_EQ(results.Node(n500).Speed, 500u);
  EXPECT_EQ(results.Count(), count);
  // Only the first node is off the steps of five: 64 looks up 60.
  EXPECT_EQ(results.Node(results.FindOrInsert(64)).Speed, 60u);
}

TEST(TuningResultContainerTest, RecordsOnTheCurrentNode)
{
  TTuningResultContainer results;
  results.FindOrInsert(1000);
  for (int i = 0; i < 5; ++i)
    results.RecordFailure(uint32_t(100 + i));
  results.RecordSuccess(200);
  results.RecordSuccess(201); // 1 success, at most 0 failures; then 2 and 0
  results.RecordFailure(201);
  results.RecordFailure(202);
  results.RecordFailure(203);
  results.RecordFailure(204);
  results.RecordFailure(205); // 2 successes, 5 failures
  const auto& node = results.Node(results.Current());
  ASSERT_EQ(node.Successes, 2u);
  ASSERT_EQ(node.Failures, 5u);
  EXPECT_EQ(node.LastFailure, 205u);
  // A success cuts the failures to at most one less than the new success count: the third success
  // turns 5 failures into 2.
  results.RecordSuccess(300);
  EXPECT_EQ(node.Successes, 3u);
  EXPECT_EQ(node.Failures, 2u);
  EXPECT_EQ(node.LastSuccess, 300u);
  EXPECT_EQ(results.Node(0).Successes + results.Node(0).Failures, 0u);
}

TEST(TuningResultContainerTest, AFullRecordRefusesNewSpeedsAndStartsOver)
{
  // The initial 64 node takes one of the three places, so 100 and 200 fill the record.
  TTuningResultContainer results(3);
  results.FindOrInsert(100);
  results.FindOrInsert(200);
  EXPECT_EQ(results.FindOrInsert(300), TTuningResultContainer::None);
  // A refused speed leaves the current node where it was.
  EXPECT_EQ(results.Node(results.Current()).Speed, 200u);
  EXPECT_NE(results.FindOrInsert(100), TTuningResultContainer::None);
  results.Clear();
  EXPECT_EQ(Speeds(results), std::vector<uint32_t>{64});
  EXPECT_NE(results.FindOrInsert(300), TTuningResultContainer::None);
}

} // namespace
} // namespace corvalin
