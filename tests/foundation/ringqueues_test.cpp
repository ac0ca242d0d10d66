/*
 * Tests first-in, first-out queues of pointers, integers and strings that live in a growing ring,
 * and a pointer queue that refuses duplicates. The tests push known values and pop them again to
 * show that order survives growth and wrapping, and that a refused push changes nothing. The
 * pointers are plain numbers in disguise, so a queue must store and compare them without following
 * them.
 */
#include "foundation/ringqueues.h"
#include "foundation/uniquepointerqueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Callers count from 1, because P(0) would be the null pointer that Pop returns for an empty
// queue.
void* P(uintptr_t n)
{
  return reinterpret_cast<void*>(n);
}

TEST(PointerQueue, GrowsInSixteensThenQuartersAndKeepsOrder)
{
  TPointerQueue q(4);
  std::vector<int32_t> capacities{q.Capacity()};
  for (uintptr_t i = 1; i <= 100; ++i)
  {
    ASSERT_TRUE(q.Push(P(i)));
    if (q.Capacity() != capacities.back())
      capacities.push_back(q.Capacity());
  }
  // Small rings grow by 16: 4, 20, 36, 52, 68. After that a quarter is added, rounded down: 68 +
  // 17 = 85, then 85 + 21 = 106.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 20, 36, 52, 68, 85, 106}));
  EXPECT_EQ(q.Count(), 100);
  for (uintptr_t i = 1; i <= 100; ++i)
    ASSERT_EQ(q.Pop(), P(i));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Capacity(), 106) << "a queue never shrinks";
}

// Growth with Head in the middle of the ring: the older part must move to the
// end of the enlarged ring, the newer part stay in front.
TEST(PointerQueue, GrowthWithHeadInTheMiddleKeepsOrder)
{
  // Capacity 1 already grows during the three pushes below; the larger ones grow in the loop that
  // follows.
  for (int32_t capacity : {1, 4, 5, 64, 65, 100})
  {
    TPointerQueue q(capacity);
    uintptr_t next = 1, expected = 1;
    const int32_t filler = capacity > 3 ? capacity - 1 : 1;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(q.Push(P(next++)));
    ASSERT_EQ(q.Pop(), P(expected++));
    ASSERT_EQ(q.Pop(), P(expected++));
    const int32_t before = q.Capacity();
    // With capacity 4, value 3 sits at index 2. Values 4, 5 and 6 fill indexes 3, 0 and 1, so 7
    // forces the growth while Head is 2.
    while (q.Capacity() == before)
      ASSERT_TRUE(q.Push(P(next++)));
    for (int i = 0; i < filler; ++i)
      ASSERT_TRUE(q.Push(P(next++))); // and across a wrap of the grown ring
    while (!q.IsEmpty())
      ASSERT_EQ(q.Pop(), P(expected++)) << "capacity " << capacity;
    // Equal counters mean that no value was lost or handed out twice.
    EXPECT_EQ(expected, next) << "capacity " << capacity;
  }
}

TEST(PointerQueue, MaximumRefusesWithoutChange)
{
  // The maximum of 2 lies below the capacity of 4, so the refusal comes from the limit and not
  // from a full ring.
  TPointerQueue q(4, 2);
  EXPECT_TRUE(q.Push(P(1)));
  EXPECT_TRUE(q.Push(P(2)));
  EXPECT_FALSE(q.Push(P(3)));
  EXPECT_EQ(q.Count(), 2);
  // The refused push has not moved Tail.
  EXPECT_EQ(q.Tail(), 2);
  EXPECT_EQ(q.Pop(), P(1));
  EXPECT_TRUE(q.Push(P(3)));
  EXPECT_EQ(q.Pop(), P(2));
  EXPECT_EQ(q.Pop(), P(3));
}

TEST(PointerQueue, EmptyPopPeekAndClear)
{
  TPointerQueue q(0);
  EXPECT_EQ(q.Capacity(), 1) << "capacity is at least 1";
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Peek(), nullptr);
  for (uintptr_t i = 1; i <= 30; ++i)
    q.Push(P(i));
  EXPECT_EQ(q.Peek(), P(1));
  EXPECT_EQ(q.Count(), 30);
  // Clear empties the queue and sets both indexes back to 0, but keeps the enlarged ring.
  const int32_t grown = q.Capacity();
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Capacity(), grown);
  EXPECT_EQ(q.Head(), 0);
  EXPECT_EQ(q.Tail(), 0);
}

TEST(IntegerQueue, PushPopMaximumAndClear)
{
  // The maximum lies above the capacity here, so the third push has to grow the ring before the
  // fourth is refused.
  TIntegerQueue q(2, 3);
  int32_t v = 99;
  // Success is a separate result, because 0 and -1 are valid entries and could not signal an empty
  // queue.
  EXPECT_FALSE(q.Pop(v));
  for (int32_t i : {-1, 0, 7})
    EXPECT_TRUE(q.Push(i));
  EXPECT_FALSE(q.Push(8));
  for (int32_t i : {-1, 0, 7})
  {
    ASSERT_TRUE(q.Pop(v));
    EXPECT_EQ(v, i);
  }
  q.Push(5);
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.Pop(v));
}

// The empty fixture only carries the queue type, so that the same test body runs for both string
// queues.
template <typename TQueue>
class StringQueue : public ::testing::Test
{
};
using StringQueueTypes = ::testing::Types<TAnsiStringQueue, TRawByteStringQueue>;
TYPED_TEST_SUITE(StringQueue, StringQueueTypes);

TYPED_TEST(StringQueue, KeepsTextsInOrderThroughGrowthAndEmptiesOnFailedPop)
{
  TypeParam q(2);
  std::string out = "stale";
  EXPECT_FALSE(q.Pop(out));
  EXPECT_EQ(out, "") << "a failed pop hands out an empty text";
  // The explicit length keeps the zero byte inside the text; a queue that treated it as a
  // terminator would return just "x".
  EXPECT_TRUE(q.Push(std::string("x\0y", 3)));
  // Texts of more than 40 characters usually own heap memory, so growth must move real strings and
  // not just copy their bytes.
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(q.Push("line " + std::to_string(i) + std::string(40, '.')));
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out, std::string("x\0y", 3));
  for (int i = 0; i < 50; ++i)
  {
    ASSERT_TRUE(q.Pop(out));
    EXPECT_EQ(out, "line " + std::to_string(i) + std::string(40, '.'));
  }
  EXPECT_TRUE(q.IsEmpty());
  TypeParam bounded(4, 1);
  EXPECT_TRUE(bounded.Push("a"));
  EXPECT_FALSE(bounded.Push("b"));
}

TEST(UniquePointerQueue, RefusesAQueuedPointerUntilItIsPopped)
{
  TUniquePointerQueue q(4);
  EXPECT_TRUE(q.Push(P(1)));
  EXPECT_TRUE(q.Push(P(2)));
  // Refused as a duplicate, since two of the four places are still free.
  EXPECT_FALSE(q.Push(P(1)));
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.Pop(), P(1));
  EXPECT_FALSE(q.Contains(P(1)));
  EXPECT_TRUE(q.Push(P(1)));
  EXPECT_EQ(q.Pop(), P(2));
  EXPECT_EQ(q.Pop(), P(1));
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(UniquePointerQueue, RefusedPushAtMaximumIsNoMemberAndClearForgetsAll)
{
  TUniquePointerQueue q(4, 1);
  EXPECT_TRUE(q.Push(P(1)));
  EXPECT_FALSE(q.Push(P(2)));
  // Were the refused pointer remembered, a later push of it would be turned away as a duplicate
  // although it is not queued.
  EXPECT_FALSE(q.Contains(P(2)));
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.Push(P(1)));
  EXPECT_EQ(q.Pop(), P(1));

  // Through the base class the refusal holds as well.
  TUniquePointerQueue big(2);
  TPointerQueue& base = big;
  for (uintptr_t i = 1; i <= 40; ++i)
    EXPECT_TRUE(base.Push(P(i)));
  // By now the ring has grown well past its capacity of 2, so the duplicate check has to survive
  // growth too.
  for (uintptr_t i = 1; i <= 40; ++i)
    EXPECT_FALSE(base.Push(P(i)));
  EXPECT_EQ(big.Count(), 40);
}

} // namespace
} // namespace corvalin
