#include "bonding/binaryheap.h"

namespace corvalin
{

TBinaryHeap::TBinaryHeap(int32_t Capacity)
{
  FList.reserve(static_cast<size_t>(Capacity < 1 ? 1 : Capacity) + 1);
  FList.push_back(nullptr);
}

void TBinaryHeap::Clear()
{
  FList.resize(1);
}

void TBinaryHeap::Push(void* Entry)
{
  FList.push_back(Entry);
  SiftUp(FList.size() - 1);
}

void TBinaryHeap::SiftUp(size_t Index)
{
  void* entry = FList[Index];
  while (Index > 1 && Compare(entry, FList[Index / 2]) > 0)
  {
    FList[Index] = FList[Index / 2];
    Index /= 2;
  }
  FList[Index] = entry;
}

void* TBinaryHeap::Pop()
{
  const size_t count = FList.size() - 1;
  if (count == 0)
    return nullptr;
  void* top = FList[1];
  void* last = FList[count];
  FList.pop_back();
  if (count == 1)
    return top;
  // The hole at the top goes down to a leaf along the better children; the
  // former last entry fills it and climbs back as far as it belongs.
  const size_t size = count - 1;
  size_t hole = 1;
  while (2 * hole <= size)
  {
    size_t child = 2 * hole;
    if (child + 1 <= size && Compare(FList[child], FList[child + 1]) < 0)
      ++child;
    FList[hole] = FList[child];
    hole = child;
  }
  FList[hole] = last;
  SiftUp(hole);
  return top;
}

} // namespace corvalin
