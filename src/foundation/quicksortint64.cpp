#include "foundation/quicksortint64.h"

#include <utility>

namespace corvalin
{

void QuickSortInt64(int64_t* Values, int32_t Lo, int32_t Hi)
{
  while (Lo < Hi)
  {
    // Hoare partitioning around the middle element's value; the value is
    // copied, which is the same as tracking where swaps move that element.
    const int64_t pivot = Values[Lo + (Hi - Lo) / 2];
    int32_t i = Lo;
    int32_t j = Hi;
    do
    {
      while (Values[i] < pivot)
        ++i;
      while (Values[j] > pivot)
        --j;
      if (i <= j)
      {
        if (i != j)
          std::swap(Values[i], Values[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurse into the smaller part, loop on the larger one.
    if (j - Lo < Hi - i)
    {
      QuickSortInt64(Values, Lo, j);
      Lo = i;
    }
    else
    {
      QuickSortInt64(Values, i, Hi);
      Hi = j;
    }
  }
}

} // namespace corvalin
