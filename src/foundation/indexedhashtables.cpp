/*
 * Keeps each value both in a hash table, for lookup by key, and in a list, for walking. Every real
 * change to the pair moves a counter, and the sorted variant compares it with the count at its
 * last sort to decide whether its array is still valid.
 */
#include "foundation/indexedhashtables.h"

#include "foundation/quicksortint64.h"

#include <algorithm>

namespace corvalin
{

TCustomIntegerIndexedDictionary::TCustomIntegerIndexedDictionary(TDictionaryMemoryCacheManagers* Managers)
    : FDictionary(Managers)
{
}

void TCustomIntegerIndexedDictionary::Add(int32_t Key, void* Value)
{
  if (FDictionary.Find(Key) != nullptr)
    return;
  // The list grows first, so a failing dictionary insert needs just a pop to bring both back in
  // step.
  FValues.push_back(Value);
  try
  {
    FDictionary.Add(Key, Value);
  }
  catch (...)
  {
    FValues.pop_back();
    throw;
  }
  Changed();
}

void TCustomIntegerIndexedDictionary::Remove(int32_t Key)
{
  void* value;
  if (!FDictionary.Extract(Key, value))
    return;
  const auto it = std::find(FValues.begin(), FValues.end(), value);
  if (it != FValues.end())
    FValues.erase(it);
  Changed();
}

// The counter wraps after 2^32 changes; it skips 0, which marks a sorted
// array that was never built.
void TCustomIntegerIndexedDictionary::Changed()
{
  if (++FChangeCounter == 0)
    FChangeCounter = 1;
}

TIntegerSortedIndexedDictionary::TIntegerSortedIndexedDictionary(TDictionaryMemoryCacheManagers* Managers)
    : TCustomIntegerIndexedDictionary(Managers), FSortedValues(InitialSortedCapacity)
{
}

const int64_t* TIntegerSortedIndexedDictionary::GetSortedValues()
{
  const int32_t count = Count();
  if (count == 0)
    return nullptr;
  if (FSortedAt != ChangeCounter())
  {
    size_t capacity = FSortedValues.size();
    // Grows by half from 8192: 13000 values take 12288, then 18432 entries.
    while (capacity < size_t(count))
      capacity = capacity * 3 / 2;
    if (capacity != FSortedValues.size())
      FSortedValues.resize(capacity);
    const auto& values = Values();
    for (int32_t i = 0; i < count; ++i)
      FSortedValues[size_t(i)] = int64_t(reinterpret_cast<intptr_t>(values[size_t(i)]));
    QuickSortInt64(FSortedValues.data(), 0, count - 1);
    // Set only after the sort, so an exception while growing leaves the array marked as outdated
    // and the next call tries again.
    FSortedAt = ChangeCounter();
    ++FSortCount;
  }
  return FSortedValues.data();
}

} // namespace corvalin
