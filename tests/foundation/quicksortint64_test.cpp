/*
 * Tests an in-place sort of an int64_t array between two inclusive indices, comparing it with
 * std::sort on shapes that are hard for a quicksort.
 */
#include "foundation/quicksortint64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

// Values are centred on zero: n = 5 gives -2, -1, 0, 1, 2.
std::vector<int64_t> Ascending(int n)
{
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[size_t(i)] = i - n / 2;
  return v;
}

TEST(QuickSortInt64, EndsSortedForTheHardShapes)
{
  std::mt19937_64 random(12345);
  std::vector<int64_t> randomValues(5000);
  for (auto& v : randomValues)
    v = int64_t(random());
  std::vector<int64_t> reversed = Ascending(5000);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<int64_t> fewDistinct(5000);
  for (size_t i = 0; i < fewDistinct.size(); ++i)
    fewDistinct[i] = int64_t(i % 3) - 1;
  // Rises from -1250 to 1249, then falls from 2499 to 0.
  std::vector<int64_t> organPipe = Ascending(2500);
  organPipe.insert(organPipe.end(), reversed.begin(), reversed.begin() + 2500);

  const std::vector<std::vector<int64_t>> inputs = {
      Ascending(5000),
      reversed,
      std::vector<int64_t>(5000, 42),
      fewDistinct,
      organPipe,
      randomValues,
      {std::numeric_limits<int64_t>::max(), -1, std::numeric_limits<int64_t>::min(), 0, 1},
      {7},
      {2, 1},
  };
  for (size_t n = 0; n < inputs.size(); ++n)
  {
    std::vector<int64_t> values = inputs[n];
    std::vector<int64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    // The last argument is the index of the last element, not the count.
    QuickSortInt64(values.data(), 0, int32_t(values.size()) - 1);
    EXPECT_EQ(values, expected) << "input " << n;
  }
}

TEST(QuickSortInt64, SortsOnlyTheGivenRange)
{
  std::vector<int64_t> values = {9, 8, 5, 3, 4, 1, 0};
  // Sorts 5, 3, 4 at the indices 2 to 4; the neighbours 8 and 1 are out of order on purpose and
  // must stay.
  QuickSortInt64(values.data(), 2, 4);
  EXPECT_EQ(values, (std::vector<int64_t>{9, 8, 3, 4, 5, 1, 0}));
  QuickSortInt64(values.data(), 3, 2); // empty range
  // An end before the start means nothing to sort, so the null pointer is not read.
  QuickSortInt64(nullptr, 0, -1);
  EXPECT_EQ(values, (std::vector<int64_t>{9, 8, 3, 4, 5, 1, 0}));
}

} // namespace
} // namespace corvalin
