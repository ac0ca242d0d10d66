// The LRU caches by key kind. Each offers the operations its users need; all
// share the behaviour of TLRUCache: no capacity, the owner evicts with
// RemoveOldest and disposes of the values.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/lrucache.h"

namespace corvalin
{

class TIntegerCache : public TLRUCache<TIntegerDictionary>
{
public:
  using TLRUCache::Clear;
  using TLRUCache::Contains;
  using TLRUCache::GetNext;
  using TLRUCache::Remove;
  using TLRUCache::ResetIterator;
  using TLRUCache::TLRUCache;
};

class TPointerCache : public TLRUCache<TPointerDictionary>
{
public:
  using TLRUCache::Contains;
  using TLRUCache::GetNext;
  using TLRUCache::GetNextValue;
  using TLRUCache::Remove;
  using TLRUCache::ResetIterator;
  using TLRUCache::TLRUCache;
  using TLRUCache::TouchCurrent;
  using TLRUCache::TouchOldest;
};

// Text keys under the case rules of TAnsiStringDictionary.
class TAnsiStringCache : public TLRUCache<TAnsiStringDictionary>
{
public:
  using TLRUCache::Clear;
  using TLRUCache::Contains;
  using TLRUCache::GetNext;
  using TLRUCache::Remove;
  using TLRUCache::ResetIterator;
  using TLRUCache::SetValue;
  using TLRUCache::TLRUCache;

  bool CaseSensitive() const { return FDictionary.CaseSensitive(); }
  // Before the first Add.
  void SetCaseSensitive(bool Value) { FDictionary.SetCaseSensitive(Value); }
};

class T96BitCache : public TLRUCache<T96BitDictionary>
{
public:
  using TLRUCache::Remove;
  using TLRUCache::TLRUCache;
};

class T128BitCache : public TLRUCache<T128BitDictionary>
{
public:
  using TLRUCache::Clear;
  using TLRUCache::Contains;
  using TLRUCache::TLRUCache;
};

class T320BitCache : public TLRUCache<T320BitDictionary>
{
public:
  using TLRUCache::Contains;
  using TLRUCache::GetNext;
  using TLRUCache::Remove;
  using TLRUCache::ResetIterator;
  using TLRUCache::TLRUCache;
  using TLRUCache::TryGetValueByHint;
  using TLRUCache::TryGetValueWithHint;
};

} // namespace corvalin
