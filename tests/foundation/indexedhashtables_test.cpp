/*
 * Checks an integer-keyed table that keeps its values in insertion order, and a sorted variant
 * that hands them out as an ascending int64_t array. The tests watch two counters besides the
 * contents: one moves with each real change, the other with each sort, which happens only when the
 * array is asked for after a change.
 */
#include "foundation/indexedhashtables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvalin
{
namespace
{

// The result is only compared and sorted as a number, never dereferenced, so any value will do.
void* PointerValue(uintptr_t N)
{
  return reinterpret_cast<void*>(N);
}

// An empty table gives a null array, which must not reach the range constructor. The call can
// itself trigger a sort, so tests also use it just to move SortCount.
std::vector<int64_t> Sorted(TIntegerSortedIndexedDictionary& d)
{
  const int64_t* values = d.GetSortedValues();
  return values == nullptr ? std::vector<int64_t>() : std::vector<int64_t>(values, values + d.Count());
}

TEST(IntegerIndexedDictionary, KeepsValuesInInsertionOrderBesideTheKeys)
{
  TCustomIntegerIndexedDictionary d;
  // The counter starts at 1, so three additions bring it to 4.
  EXPECT_EQ(d.ChangeCounter(), 1u);
  d.Add(10, PointerValue(0x300));
  d.Add(20, PointerValue(0x100));
  d.Add(30, PointerValue(0x200));
  EXPECT_EQ(d.Values(), (std::vector<void*>{PointerValue(0x300), PointerValue(0x100), PointerValue(0x200)}));
  EXPECT_EQ(d.ChangeCounter(), 4u);
  void* value = nullptr;
  EXPECT_TRUE(d.TryGetValue(20, value));
  EXPECT_EQ(value, PointerValue(0x100));

  d.Add(20, PointerValue(0x999)); // present: nothing changes
  EXPECT_EQ(d.Count(), 3);
  EXPECT_EQ(d.ChangeCounter(), 4u);
  EXPECT_TRUE(d.TryGetValue(20, value));
  EXPECT_EQ(value, PointerValue(0x100));

  d.Remove(99); // absent: nothing changes
  EXPECT_EQ(d.ChangeCounter(), 4u);
  d.Remove(10);
  EXPECT_EQ(d.Values(), (std::vector<void*>{PointerValue(0x100), PointerValue(0x200)}));
  EXPECT_FALSE(d.TryGetValue(10, value));
  // The failed lookup has overwritten the 0x100 left by the earlier one.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(d.ChangeCounter(), 5u);
}

TEST(IntegerIndexedDictionary, EqualValuesUnderTwoKeysLeaveOneAtATime)
{
  TCustomIntegerIndexedDictionary d;
  d.Add(1, PointerValue(0x10));
  d.Add(2, PointerValue(0x20));
  d.Add(3, PointerValue(0x10));
  d.Remove(3);
  // Key 3 came last, yet the first 0x10 leaves the list: {0x10, 0x20, 0x10} becomes {0x20, 0x10}.
  // The order of equal values therefore does not tell which key they belong to.
  EXPECT_EQ(d.Values(), (std::vector<void*>{PointerValue(0x20), PointerValue(0x10)}));
  void* value;
  EXPECT_TRUE(d.TryGetValue(1, value));
}

TEST(IntegerSortedIndexedDictionary, SortsOnlyAfterAChange)
{
  TIntegerSortedIndexedDictionary d;
  EXPECT_EQ(d.GetSortedValues(), nullptr) << "empty";
  EXPECT_EQ(d.SortedCapacity(), 8192);
  d.Add(1, PointerValue(0x300));
  d.Add(2, PointerValue(0x100));
  d.Add(3, PointerValue(0x200));
  EXPECT_EQ(Sorted(d), (std::vector<int64_t>{0x100, 0x200, 0x300}));
  // Three additions before the first read cost a single sort.
  EXPECT_EQ(d.SortCount(), 1u);
  EXPECT_EQ(Sorted(d), (std::vector<int64_t>{0x100, 0x200, 0x300}));
  EXPECT_EQ(d.SortCount(), 1u) << "unchanged contents are not sorted again";
  d.Add(2, PointerValue(0x50)); // present: no change
  Sorted(d);
  EXPECT_EQ(d.SortCount(), 1u);
  d.Remove(3);
  EXPECT_EQ(Sorted(d), (std::vector<int64_t>{0x100, 0x300}));
  EXPECT_EQ(d.SortCount(), 2u);
  d.Remove(1);
  d.Remove(2);
  EXPECT_EQ(d.GetSortedValues(), nullptr);
}

TEST(IntegerSortedIndexedDictionary, EnlargesTheArrayByHalvesUntilEveryValueFits)
{
  TIntegerSortedIndexedDictionary d;
  // This is 18433, one more than two enlargements can hold: 8192, 12288, 18432, then 27648.
  const int32_t n = 8192 * 9 / 4 + 1; // beyond 8192 * 3/2 * 3/2 = 18432
  // Values fall from n * 16 to 16 as keys rise, so insertion order is the exact reverse of the
  // expected one.
  for (int32_t i = 0; i < n; ++i)
    d.Add(i, PointerValue(uintptr_t(n - i) * 16));
  const std::vector<int64_t> sorted = Sorted(d);
  EXPECT_EQ(d.SortedCapacity(), 27648);
  ASSERT_EQ(sorted.size(), size_t(n));
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted.front(), 16);
  EXPECT_EQ(sorted.back(), int64_t(n) * 16);
}

} // namespace
} // namespace corvalin
