// The chained hash table behind every dictionary and LRU cache: maps a key to
// one pointer it never owns. Buckets are a power of two (32 at first) and
// double as soon as the count passes 4/5 of them; they never shrink. Nodes come
// from a fixed-size block pool, shared per key kind through a
// TDictionaryMemoryCacheManagers or owned by the table. No locks.
#pragma once

#include "foundation/dictionarykeys.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/memorycachemanager.h"

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace corvalin
{

template <typename Traits>
class THashDictionary
{
public:
  using TTraits = Traits;
  using TTable = THashDictionary; // names the unconverted operations from a subclass
  using TArg = typename Traits::TArg;
  using TStored = typename Traits::TStored;
  using TOut = typename Traits::TOut;

  struct TNode
  {
    TNode* Next;
    uint32_t Hash; // kept so that growth and mismatches never rehash or compare keys
    TStored Key;
    void* Value;
  };
  static_assert(std::is_trivial_v<TNode>, "nodes come from a pool without constructors");
  static_assert(sizeof(TNode) <= DictionaryBlockSize(Traits::Kind), "node outgrows its shared pool");

  static constexpr uint32_t InitialBucketCount = 32;

  // With Managers the nodes come from its pool of this key kind, and Managers
  // must outlive the table; without, the table has a pool of its own.
  explicit THashDictionary(TDictionaryMemoryCacheManagers* Managers = nullptr)
      : FBuckets(new TNode*[InitialBucketCount]())
  {
    if (Managers != nullptr)
    {
      FPool = Managers->AcquireManager(Traits::Kind);
      FManagers = Managers;
    }
    else
    {
      FOwnPool = std::make_unique<TMemoryCacheManager>(uint32_t(sizeof(TNode)), 32, 0);
      FPool = FOwnPool.get();
    }
  }

  virtual ~THashDictionary()
  {
    Clear();
    if (FManagers != nullptr)
      FManagers->ReleaseManager(Traits::Kind);
  }

  THashDictionary(const THashDictionary&) = delete;
  THashDictionary& operator=(const THashDictionary&) = delete;

  uint32_t Count() const { return FCount; }
  uint32_t BucketCount() const { return FMask + 1; }
  uint32_t Mask() const { return FMask; }
  uint32_t GrowThreshold() const { return FThreshold; }
  // The pool the nodes come from.
  TMemoryCacheManager* NodePool() const { return FPool; }

  // A present key keeps its first value: there is no replace.
  void Add(TArg Key, void* Value) { Insert(Key, Value); }

  // False and a null Value when absent; an empty table is not even hashed.
  bool TryGetValue(TArg Key, void*& Value) const { return Deliver(Find(Key), Value); }

  // Absent keys are ignored.
  void Remove(TArg Key)
  {
    void* value;
    Extract(Key, value);
  }

  // Every node goes back to the pool; the bucket array keeps its size.
  void Clear()
  {
    for (uint32_t i = 0; i <= FMask; ++i)
    {
      TNode* node = FBuckets[i];
      FBuckets[i] = nullptr;
      while (node != nullptr)
      {
        TNode* next = node->Next;
        FreeNode(node);
        node = next;
      }
    }
    FCount = 0;
    FIterNode = nullptr;
  }

  void ResetIterator() requires Traits::Iterable
  {
    FIterBucket = -1;
    FIterNode = nullptr;
  }

  // Bucket order, and newest first within a bucket. The entry just handed out
  // may be removed; any other change in between needs a ResetIterator. Stays
  // false at the end until ResetIterator.
  bool GetNext(TOut& Key, void*& Value) requires Traits::Iterable
  {
    while (FIterNode == nullptr)
    {
      if (FIterBucket >= int32_t(FMask))
        return false;
      FIterNode = FBuckets[++FIterBucket];
    }
    const TNode* node = FIterNode;
    FIterNode = node->Next;
    Traits::Out(node->Key, Key);
    Value = node->Value;
    return true;
  }

  // The node holding Key, or null.
  TNode* Find(TArg Key) const { return FCount == 0 ? nullptr : FindHashed(Key, Traits::Hash(Key)); }

  // Find for a caller that already holds the key's hash.
  TNode* FindHashed(TArg Key, uint32_t Hash) const
  {
    for (TNode* node = FBuckets[Hash & FMask]; node != nullptr; node = node->Next)
      if (node->Hash == Hash && Traits::Equal(node->Key, Key))
        return node;
    return nullptr;
  }

  // Adds Key unless present; its node and whether it is new. Throws only when
  // the node or its text cannot be allocated, and then changes nothing.
  std::pair<TNode*, bool> Insert(TArg Key, void* Value)
  {
    const uint32_t hash = Traits::Hash(Key);
    TNode*& head = FBuckets[hash & FMask];
    for (TNode* node = head; node != nullptr; node = node->Next)
      if (node->Hash == hash && Traits::Equal(node->Key, Key))
        return {node, false};
    TNode* node = ::new (FPool->Alloc()) TNode;
    try
    {
      Traits::Store(node->Key, Key);
    }
    catch (...)
    {
      FPool->Release(node);
      throw;
    }
    node->Hash = hash;
    node->Value = Value;
    node->Next = head;
    head = node;
    if (++FCount > FThreshold)
      Grow();
    return {node, true};
  }

  // Removes Key and hands out its value; false when absent.
  bool Extract(TArg Key, void*& Value)
  {
    if (FCount == 0)
      return false;
    const uint32_t hash = Traits::Hash(Key);
    for (TNode** link = &FBuckets[hash & FMask]; *link != nullptr; link = &(*link)->Next)
    {
      TNode* node = *link;
      if (node->Hash == hash && Traits::Equal(node->Key, Key))
      {
        *link = node->Next;
        if (node == FIterNode)
          FIterNode = node->Next;
        Value = node->Value;
        FreeNode(node);
        --FCount;
        return true;
      }
    }
    return false;
  }

protected:
  // A lookup's answer: true and the node's value, or false and null.
  static bool Deliver(const TNode* Node, void*& Value)
  {
    Value = Node != nullptr ? Node->Value : nullptr;
    return Node != nullptr;
  }

  // For the hint lookups: the chain of one bucket, walked without hashing.
  TNode* BucketHead(uint32_t Index) const { return FBuckets[Index]; }

private:
  void FreeNode(TNode* Node)
  {
    Traits::Release(Node->Key);
    FPool->Release(Node);
  }

  // Nodes move into the doubled array, each pushed on its new bucket's head;
  // none is allocated or freed. Without memory for the new array the table
  // stays as it is, only fuller, and the next insert tries again.
  void Grow()
  {
    const uint32_t oldCount = FMask + 1;
    if (oldCount > UINT32_MAX / 2)
      return;
    const uint32_t newMask = oldCount * 2 - 1;
    std::unique_ptr<TNode*[]> buckets(new (std::nothrow) TNode*[size_t(newMask) + 1]());
    if (buckets == nullptr)
      return;
    for (uint32_t i = 0; i < oldCount; ++i)
    {
      while (TNode* node = FBuckets[i])
      {
        FBuckets[i] = node->Next;
        TNode*& head = buckets[node->Hash & newMask];
        node->Next = head;
        head = node;
      }
    }
    FBuckets = std::move(buckets);
    FMask = newMask;
    FThreshold = uint32_t(uint64_t(newMask + 1) * 4 / 5);
  }

  TMemoryCacheManager* FPool = nullptr;
  TDictionaryMemoryCacheManagers* FManagers = nullptr; // set when FPool is shared
  std::unique_ptr<TMemoryCacheManager> FOwnPool;
  std::unique_ptr<TNode*[]> FBuckets;
  TNode* FIterNode = nullptr;
  uint32_t FThreshold = InitialBucketCount * 4 / 5;
  uint32_t FMask = InitialBucketCount - 1;
  uint32_t FCount = 0;
  int32_t FIterBucket = -1;
};

} // namespace corvalin
