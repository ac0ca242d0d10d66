// Integer-keyed dictionaries that also keep their values in a list, so that
// the owner walks every value without touching the hash table. The sorted
// variant hands the values out in ascending address order, rebuilt only after
// the contents changed. Values belong to the caller. No locks.
#pragma once

#include "foundation/hashdictionaries.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TCustomIntegerIndexedDictionary
{
public:
  explicit TCustomIntegerIndexedDictionary(TDictionaryMemoryCacheManagers* Managers = nullptr);
  virtual ~TCustomIntegerIndexedDictionary() = default;
  TCustomIntegerIndexedDictionary(const TCustomIntegerIndexedDictionary&) = delete;
  TCustomIntegerIndexedDictionary& operator=(const TCustomIntegerIndexedDictionary&) = delete;

  // A present key changes nothing.
  void Add(int32_t Key, void* Value);
  bool TryGetValue(int32_t Key, void*& Value) const { return FDictionary.TryGetValue(Key, Value); }
  // Takes the first equal value out of the list; an absent key changes nothing.
  void Remove(int32_t Key);

  int32_t Count() const { return int32_t(FValues.size()); }
  // In the order of insertion.
  const std::vector<void*>& Values() const { return FValues; }
  // Raised by every Add and Remove that changed something; never 0.
  uint32_t ChangeCounter() const { return FChangeCounter; }

private:
  void Changed();

  TIntegerDictionary FDictionary;
  std::vector<void*> FValues;
  uint32_t FChangeCounter = 1;
};

class TIntegerSortedIndexedDictionary : public TCustomIntegerIndexedDictionary
{
public:
  static constexpr int32_t InitialSortedCapacity = 8192;

  explicit TIntegerSortedIndexedDictionary(TDictionaryMemoryCacheManagers* Managers = nullptr);

  // The values as signed 64-bit addresses in ascending order; the caller reads
  // the first Count() of them. Null when empty. Sorted again only when the
  // contents changed since the last call; the array is reused and only grows.
  const int64_t* GetSortedValues();

  int32_t SortedCapacity() const { return int32_t(FSortedValues.size()); }
  // How often the values were sorted; a change shows as one more.
  uint32_t SortCount() const { return FSortCount; }

private:
  std::vector<int64_t> FSortedValues;
  uint32_t FSortedAt = 0;
  uint32_t FSortCount = 0;
};

} // namespace corvalin
