// Distinct keys of every dictionary kind, numbered, for the dictionary and
// cache tests.
#pragma once

#include "foundation/dictionarykeys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace corvalin::testing
{

// Wide keys differ only in their last four bytes, so a comparison that stops
// short of the full width shows up as a false match.
template <typename TKey>
TKey MakeBinaryKey(uint32_t N)
{
  TKey key;
  std::memset(key.Bytes, 0xA5, sizeof key.Bytes);
  std::memcpy(key.Bytes + sizeof key.Bytes - 4, &N, 4);
  return key;
}

template <typename Traits>
auto MakeKey(uint32_t N)
{
  if constexpr (std::is_same_v<Traits, TAnsiStringKeyTraits>)
    return "key-" + std::to_string(N);
  else if constexpr (std::is_same_v<Traits, TIntegerKeyTraits>)
    return int32_t(N * 2654435761u); // spreads over negative values too
  else if constexpr (std::is_same_v<Traits, TPointerKeyTraits>)
    return reinterpret_cast<const void*>(uintptr_t(0x10000) + uintptr_t(N) * 16);
  else if constexpr (std::is_same_v<Traits, T64BitKeyTraits>)
    return (uint64_t(N) << 40) | N;
  else
    return MakeBinaryKey<typename Traits::TStored>(N);
}

// Typed tests over dictionary or cache classes: Key(N) is the N-th key of the
// class's kind.
template <typename TContainer>
class KeyedFamily : public ::testing::Test
{
protected:
  static auto Key(uint32_t N) { return MakeKey<typename TContainer::TTraits>(N); }
};

inline void* V(uintptr_t N)
{
  return reinterpret_cast<void*>(N);
}

} // namespace corvalin::testing
