// The key kinds of the hash dictionaries and LRU caches: how each is hashed,
// compared and held inside a node. One generic table serves them all.
#pragma once

#include "foundation/crc32c.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "foundation/keyhashes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvalin
{

// Fixed-width binary keys (flow keys, address pairs, route keys), compared
// byte for byte. Build one by copying the key's bytes into Bytes.
template <size_t Size>
struct alignas(Size % 8 == 0 ? 8 : 4) TBinaryKey
{
  uint8_t Bytes[Size];
  friend bool operator==(const TBinaryKey&, const TBinaryKey&) = default;
};

using T96BitKey = TBinaryKey<12>;
using T128BitKey = TBinaryKey<16>;
using T192BitKey = TBinaryKey<24>;
using T320BitKey = TBinaryKey<40>;
using T512BitKey = TBinaryKey<64>;

// A text key held by reference count, so that a cache's list node and its
// dictionary node share one copy. The count is plain: containers are used by
// one thread at a time. The empty text needs no block.
class TKeyText
{
public:
  // Trivial, so that nodes carved from a pool need no constructor call.
  TKeyText() = default;

  static TKeyText Create(std::string_view Text);
  // One more holder; both must Release.
  TKeyText Share() const
  {
    if (FBlock != nullptr)
      ++FBlock->RefCount;
    return *this;
  }
  void Release()
  {
    if (FBlock != nullptr && --FBlock->RefCount == 0)
      Free();
    FBlock = nullptr;
  }
  std::string_view View() const
  {
    return FBlock == nullptr ? std::string_view() : std::string_view(FBlock->Chars(), FBlock->Length);
  }

private:
  struct TBlock
  {
    uint32_t RefCount;
    uint32_t Length;
    char* Chars() { return reinterpret_cast<char*>(this + 1); }
  };
  void Free();

  TBlock* FBlock;
};

static_assert(std::is_trivial_v<TKeyText> && sizeof(TKeyText) == 8);

// Key traits: the table hashes an argument with Hash, finds it with Equal,
// stores it with Store, hands a copy to a cache node with Share and drops it
// with Release. Iterable marks the kinds that offer ResetIterator/GetNext.
struct TAnsiStringKeyTraits
{
  using TArg = std::string_view;
  using TStored = TKeyText;
  using TOut = std::string; // iteration hands out a copy
  static constexpr TDictionaryType Kind = dtAnsiString;
  static constexpr bool Iterable = true;

  static uint32_t Hash(TArg Key) { return CRC32C(0, Key.data(), uint32_t(Key.size())); }
  static bool Equal(const TStored& Stored, TArg Key) { return Stored.View() == Key; }
  static void Store(TStored& Slot, TArg Key) { Slot = TKeyText::Create(Key); }
  static void Share(TStored& Slot, const TStored& From) { Slot = From.Share(); }
  static void Release(TStored& Slot) { Slot.Release(); }
  static TArg View(const TStored& Stored) { return Stored.View(); }
  static void Out(const TStored& Stored, TOut& Key) { Key.assign(Stored.View()); }
};

// Keys held by value inside the node.
template <typename TKey, typename TArgType>
struct TValueKeyTraitsBase
{
  using TArg = TArgType;
  using TStored = TKey;
  static void Store(TStored& Slot, TArg Key) { Slot = Key; }
  static void Share(TStored& Slot, const TStored& From) { Slot = From; }
  static void Release(TStored&) {}
  static TArg View(const TStored& Stored) { return Stored; }
};

struct TIntegerKeyTraits : TValueKeyTraitsBase<int32_t, int32_t>
{
  using TOut = int32_t;
  static constexpr TDictionaryType Kind = dtInteger;
  static constexpr bool Iterable = true;
  static uint32_t Hash(int32_t Key) { return MixInteger32(uint32_t(Key)); }
  static bool Equal(int32_t Stored, int32_t Key) { return Stored == Key; }
  static void Out(int32_t Stored, TOut& Key) { Key = Stored; }
};

struct TPointerKeyTraits : TValueKeyTraitsBase<const void*, const void*>
{
  using TOut = const void*;
  static constexpr TDictionaryType Kind = dtPointer;
  static constexpr bool Iterable = true;
  static uint32_t Hash(const void* Key) { return Hash64BitKey(reinterpret_cast<uintptr_t>(Key)); }
  static bool Equal(const void* Stored, const void* Key) { return Stored == Key; }
  static void Out(const void* Stored, TOut& Key) { Key = Stored; }
};

struct T64BitKeyTraits : TValueKeyTraitsBase<uint64_t, uint64_t>
{
  using TOut = uint64_t;
  static constexpr TDictionaryType Kind = dt64Bit;
  static constexpr bool Iterable = false;
  static uint32_t Hash(uint64_t Key) { return Hash64BitKey(Key); }
  static bool Equal(uint64_t Stored, uint64_t Key) { return Stored == Key; }
};

// The wide keys, passed by reference. The 320-bit kind hands out a pointer to
// the key bytes inside the node when iterating.
template <typename TKey, TDictionaryType KindValue, bool IterableValue>
struct TBinaryKeyTraits : TValueKeyTraitsBase<TKey, const TKey&>
{
  using TOut = const TKey*;
  static constexpr TDictionaryType Kind = KindValue;
  static constexpr bool Iterable = IterableValue;

  static uint32_t Hash(const TKey& Key)
  {
    if constexpr (sizeof(TKey) == 12)
      return Hash96BitKey(Key.Bytes);
    else if constexpr (sizeof(TKey) == 16)
      return Hash128BitKey(Key.Bytes);
    else
      return CRC32C(0, Key.Bytes, sizeof(TKey));
  }
  static bool Equal(const TKey& Stored, const TKey& Key)
  {
    if constexpr (sizeof(TKey) == 40)
      return Equal320BitKeys(Stored.Bytes, Key.Bytes);
    else if constexpr (sizeof(TKey) == 64)
      return Equal512BitKeys(Stored.Bytes, Key.Bytes);
    else
      return std::memcmp(Stored.Bytes, Key.Bytes, sizeof(TKey)) == 0;
  }
  static void Out(const TKey& Stored, TOut& Key) { Key = &Stored; }
};

using T96BitKeyTraits = TBinaryKeyTraits<T96BitKey, dt96Bit, false>;
using T128BitKeyTraits = TBinaryKeyTraits<T128BitKey, dt128Bit, false>;
using T192BitKeyTraits = TBinaryKeyTraits<T192BitKey, dt192Bit, false>;
using T320BitKeyTraits = TBinaryKeyTraits<T320BitKey, dt320Bit, true>;
using T512BitKeyTraits = TBinaryKeyTraits<T512BitKey, dt512Bit, false>;

} // namespace corvalin
