// The dictionaries by key kind: text, 32-bit integer, pointer and 64- to
// 512-bit binary keys. Each maps a key to one untyped pointer it never owns;
// the owner of a dictionary guards it when several threads reach it.
#pragma once

#include "foundation/hashdictionary.h"

#include <string>
#include <string_view>
#include <utility>

namespace corvalin
{

// Text keys, compared byte for byte. With CaseSensitive false (set before the
// first insert) keys are upper-cased before hashing and are stored that way,
// so iteration hands out upper-case keys. Changing the flag while entries
// exist makes them unreachable in the other form.
class TAnsiStringDictionary : public THashDictionary<TAnsiStringKeyTraits>
{
  using TBase = THashDictionary<TAnsiStringKeyTraits>;

public:
  using TBase::TBase;

  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

  void Add(std::string_view Key, void* Value) { Insert(Key, Value); }
  bool TryGetValue(std::string_view Key, void*& Value) const { return Deliver(Find(Key), Value); }
  void Remove(std::string_view Key)
  {
    void* value;
    Extract(Key, value);
  }

  TNode* Find(std::string_view Key) const
  {
    return FCaseSensitive ? TBase::Find(Key) : TBase::Find(TUpperKey(Key).View());
  }
  std::pair<TNode*, bool> Insert(std::string_view Key, void* Value)
  {
    return FCaseSensitive ? TBase::Insert(Key, Value) : TBase::Insert(TUpperKey(Key).View(), Value);
  }
  bool Extract(std::string_view Key, void*& Value)
  {
    return FCaseSensitive ? TBase::Extract(Key, Value) : TBase::Extract(TUpperKey(Key).View(), Value);
  }

private:
  // The upper-case form of a key: ASCII letters only, so that UTF-8 sequences
  // pass unchanged whatever the locale. Short keys stay on the stack.
  class TUpperKey
  {
  public:
    explicit TUpperKey(std::string_view Key);
    std::string_view View() const { return FView; }

  private:
    char FShort[128];
    std::string FLong;
    std::string_view FView;
  };

  bool FCaseSensitive = true;
};

// The kinds without operations of their own.
using TIntegerDictionary = THashDictionary<TIntegerKeyTraits>;
using TPointerDictionary = THashDictionary<TPointerKeyTraits>;
using T64BitDictionary = THashDictionary<T64BitKeyTraits>;
using T96BitDictionary = THashDictionary<T96BitKeyTraits>;
using T128BitDictionary = THashDictionary<T128BitKeyTraits>;
using T192BitDictionary = THashDictionary<T192BitKeyTraits>;
using T512BitDictionary = THashDictionary<T512BitKeyTraits>;

// A pointer dictionary under a class of its own, for the maps whose memory is
// counted apart (the file cache, the per-flow packet queues).
class TPointerDictionaryCounter : public TPointerDictionary
{
public:
  using TPointerDictionary::TPointerDictionary;
};

// Flow tables: a lookup may leave a hint (bucket and mask) with the packet so
// that a later lookup of the same key walks one chain without hashing.
class T320BitDictionary : public THashDictionary<T320BitKeyTraits>
{
public:
  using THashDictionary::THashDictionary;

  // As TryGetValue; BucketIndex and MaskAtHint are set found or not.
  bool TryGetValueWithHint(const T320BitKey& Key, void*& Value, uint32_t& BucketIndex,
                           uint32_t& MaskAtHint) const
  {
    return Deliver(FindWithHint(Key, BucketIndex, MaskAtHint), Value);
  }

  // False at once when the table has grown since the hint was taken.
  bool TryGetValueByHint(uint32_t BucketIndex, uint32_t MaskAtHint, const T320BitKey& Key, void*& Value) const
  {
    return Deliver(FindByHint(BucketIndex, MaskAtHint, Key), Value);
  }

  TNode* FindWithHint(const T320BitKey& Key, uint32_t& BucketIndex, uint32_t& MaskAtHint) const
  {
    const uint32_t hash = T320BitKeyTraits::Hash(Key);
    BucketIndex = hash & Mask();
    MaskAtHint = Mask();
    return Count() == 0 ? nullptr : FindHashed(Key, hash);
  }

  TNode* FindByHint(uint32_t BucketIndex, uint32_t MaskAtHint, const T320BitKey& Key) const
  {
    if (MaskAtHint != Mask() || BucketIndex > MaskAtHint)
      return nullptr;
    for (TNode* node = BucketHead(BucketIndex); node != nullptr; node = node->Next)
      if (Equal320BitKeys(node->Key.Bytes, Key.Bytes))
        return node;
    return nullptr;
  }
};

} // namespace corvalin
