// The LRU cache behind every cache class: a hash dictionary from the key to a
// node of a recency list that runs from the most recently used entry (head)
// to the least (tail). A cache never evicts by itself: its owner takes
// entries out with RemoveOldest when it holds too many, and disposes of the
// values. List and dictionary nodes come from the same pool kind. No locks.
#pragma once

#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/hashdictionary.h"
#include "foundation/memorycachemanager.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace corvalin
{

class TAbstractCache
{
public:
  TAbstractCache() = default;
  virtual ~TAbstractCache() = default;
  TAbstractCache(const TAbstractCache&) = delete;
  TAbstractCache& operator=(const TAbstractCache&) = delete;

  int32_t Count() const { return FCount; }
  // The pool of the list nodes.
  TMemoryCacheManager* NodePool() const { return FNodePool; }

protected:
  TMemoryCacheManager* FNodePool = nullptr;
  int32_t FCount = 0;
};

class TAbstractCacheWithDictionaryMemoryCacheManagers : public TAbstractCache
{
public:
  // Without Managers the cache makes a pool set of its own.
  explicit TAbstractCacheWithDictionaryMemoryCacheManagers(TDictionaryMemoryCacheManagers* Managers);

  // Names every pool of the cache's pool set.
  void SetName(const std::string& Name) { FManagers->SetName(Name); }
  TDictionaryMemoryCacheManagers* Managers() const { return FManagers; }
  bool OwnsManagers() const { return FOwnManagers != nullptr; }

protected:
  // Declared first so that it goes last, after the users of its pools.
  std::unique_ptr<TDictionaryMemoryCacheManagers> FOwnManagers;
  TDictionaryMemoryCacheManagers* FManagers;
};

// Every operation of the cache family: Add, TryGetValue, RemoveOldest and
// GetOldestValue for all, the rest published by the cache classes that offer
// them.
template <typename TDictionary>
class TLRUCache : public TAbstractCacheWithDictionaryMemoryCacheManagers
{
protected:
  using Traits = typename TDictionary::TTraits;
  using TArg = typename Traits::TArg;
  using TOut = typename Traits::TOut;
  using TDictNode = typename TDictionary::TNode;

  struct TEntry
  {
    TEntry* Newer;
    TEntry* Older;
    typename Traits::TStored Key; // shares the dictionary node's key
    void* Value;
  };
  static_assert(std::is_trivial_v<TEntry>, "list nodes come from a pool without constructors");
  static_assert(sizeof(TEntry) <= DictionaryBlockSize(Traits::Kind), "list node outgrows its pool");

public:
  using TTraits = Traits;

  explicit TLRUCache(TDictionaryMemoryCacheManagers* Managers = nullptr)
      : TAbstractCacheWithDictionaryMemoryCacheManagers(Managers), FDictionary(FManagers)
  {
    FNodePool = FManagers->AcquireManager(Traits::Kind);
  }

  // Drops the entries without touching the values.
  ~TLRUCache() override
  {
    FreeAllEntries();
    FManagers->ReleaseManager(Traits::Kind);
  }

  // A present key keeps its value and its place.
  void Add(TArg Key, void* Value)
  {
    auto* entry = ::new (FNodePool->Alloc()) TEntry;
    std::pair<TDictNode*, bool> inserted;
    try
    {
      inserted = FDictionary.Insert(Key, entry);
    }
    catch (...)
    {
      FNodePool->Release(entry);
      throw;
    }
    if (!inserted.second)
    {
      FNodePool->Release(entry);
      return;
    }
    Traits::Share(entry->Key, inserted.first->Key);
    entry->Value = Value;
    entry->Newer = nullptr;
    entry->Older = FHead;
    if (FHead != nullptr)
      FHead->Newer = entry;
    else
      FTail = entry;
    FHead = entry;
    ++FCount;
  }

  // Ends any iteration. The value is handed out whenever the key is present;
  // only Touch makes the entry the most recent.
  bool TryGetValue(TArg Key, void*& Value, bool Touch = true)
  {
    EndIteration();
    return Deliver(FDictionary.Find(Key), Value, Touch);
  }

  // The least recently used entry's value, now the caller's; null when empty.
  void* RemoveOldest()
  {
    TEntry* entry = FTail;
    if (entry == nullptr)
      return nullptr;
    EndIteration();
    void* unused;
    FDictionary.TTable::Extract(Traits::View(entry->Key), unused); // the key is stored converted
    Unlink(entry);
    void* value = entry->Value;
    FreeEntry(entry);
    --FCount;
    return value;
  }

  void* GetOldestValue() const { return FTail != nullptr ? FTail->Value : nullptr; }

protected:
  // The operations below are published by the cache classes that offer them.
  bool Contains(TArg Key, bool Touch = true)
  {
    void* value;
    return TryGetValue(Key, value, Touch);
  }

  // An iteration survives the removal of its current or its next entry.
  bool Remove(TArg Key)
  {
    void* found;
    if (!FDictionary.Extract(Key, found))
      return false;
    auto* entry = static_cast<TEntry*>(found);
    if (entry == FIterCurrent)
    {
      FIterCurrent = nullptr;
      FIterNext = entry->Older;
    }
    else if (entry == FIterNext)
    {
      FIterNext = entry->Older;
    }
    Unlink(entry);
    FreeEntry(entry);
    --FCount;
    return true;
  }

  // The values are dropped, not handed out: the owner disposes of them first.
  void Clear()
  {
    FreeAllEntries();
    FDictionary.Clear();
  }

  void ResetIterator()
  {
    FIterCurrent = FHead;
    FIterNext = FHead;
  }

  // From the most recently used entry to the least.
  bool GetNext(TOut& Key, void*& Value)
  {
    if (!Step())
      return false;
    Traits::Out(FIterCurrent->Key, Key);
    Value = FIterCurrent->Value;
    return true;
  }

  bool GetNextValue(void*& Value)
  {
    if (!Step())
      return false;
    Value = FIterCurrent->Value;
    return true;
  }

  // Makes the iteration's current entry the most recent; when it was the
  // oldest the iteration has nothing left.
  void TouchCurrent()
  {
    if (FIterCurrent != nullptr)
      MoveToHead(FIterCurrent);
  }

  // Repeated calls bring every entry to the head in turn.
  void TouchOldest()
  {
    if (FCount < 2)
      return;
    EndIteration();
    MoveToHead(FTail);
  }

  // False when absent.
  bool SetValue(TArg Key, void* Value, bool Touch = true)
  {
    TDictNode* node = FDictionary.Find(Key);
    if (node == nullptr)
      return false;
    auto* entry = static_cast<TEntry*>(node->Value);
    entry->Value = Value;
    if (Touch)
      MoveToHead(entry);
    return true;
  }

  bool TryGetValueWithHint(TArg Key, void*& Value, uint32_t& BucketIndex, uint32_t& MaskAtHint,
                           bool Touch = true)
  {
    EndIteration();
    return Deliver(FDictionary.FindWithHint(Key, BucketIndex, MaskAtHint), Value, Touch);
  }

  bool TryGetValueByHint(uint32_t BucketIndex, uint32_t MaskAtHint, TArg Key, void*& Value, bool Touch = true)
  {
    EndIteration();
    return Deliver(FDictionary.FindByHint(BucketIndex, MaskAtHint, Key), Value, Touch);
  }

  TDictionary FDictionary;

private:
  bool Deliver(TDictNode* Node, void*& Value, bool Touch)
  {
    if (Node == nullptr)
    {
      Value = nullptr;
      return false;
    }
    auto* entry = static_cast<TEntry*>(Node->Value);
    Value = entry->Value;
    if (Touch)
      MoveToHead(entry);
    return true;
  }

  bool Step()
  {
    FIterCurrent = FIterNext;
    if (FIterCurrent == nullptr)
      return false;
    FIterNext = FIterCurrent->Older;
    return true;
  }

  void EndIteration()
  {
    FIterCurrent = nullptr;
    FIterNext = nullptr;
  }

  void MoveToHead(TEntry* Entry)
  {
    if (Entry == FHead)
      return;
    Entry->Newer->Older = Entry->Older;
    if (Entry == FTail)
      FTail = Entry->Newer;
    else
      Entry->Older->Newer = Entry->Newer;
    Entry->Newer = nullptr;
    Entry->Older = FHead;
    FHead->Newer = Entry;
    FHead = Entry;
  }

  void Unlink(TEntry* Entry)
  {
    if (Entry->Newer != nullptr)
      Entry->Newer->Older = Entry->Older;
    else
      FHead = Entry->Older;
    if (Entry->Older != nullptr)
      Entry->Older->Newer = Entry->Newer;
    else
      FTail = Entry->Newer;
  }

  void FreeEntry(TEntry* Entry)
  {
    Traits::Release(Entry->Key);
    FNodePool->Release(Entry);
  }

  void FreeAllEntries()
  {
    while (FHead != nullptr)
    {
      TEntry* older = FHead->Older;
      FreeEntry(FHead);
      FHead = older;
    }
    FTail = nullptr;
    FCount = 0;
    EndIteration();
  }

  TEntry* FHead = nullptr;
  TEntry* FTail = nullptr;
  TEntry* FIterCurrent = nullptr;
  TEntry* FIterNext = nullptr;
};

} // namespace corvalin
