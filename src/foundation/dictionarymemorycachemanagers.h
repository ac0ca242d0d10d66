// The node pools that the dictionaries and LRU caches of one owner share: one
// pool per key kind, created on first use and freed with its last user.
#pragma once

#include "foundation/memorycachemanager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

// The key kinds; the ordinals index the pool set (dt192Bit does stand before
// dt128Bit).
enum TDictionaryType : uint8_t
{
  dtAnsiString,
  dtUnicodeString,
  dtInteger,
  dtPointer,
  dt64Bit,
  dt96Bit,
  dt160Bit,
  dt192Bit,
  dt128Bit,
  dt256Bit,
  dt320Bit,
  dt352Bit,
  dt384Bit,
  dt512Bit,
  dtAnsiStringAnsiString,
  dtUnicodeStringUnicodeString,
};

inline constexpr int DictionaryTypeCount = 16;

// The block size of a kind's shared pool: the node size the kind was laid out
// for, rounded up to 16. Dictionary and cache nodes are checked against it at
// compile time.
constexpr uint32_t DictionaryBlockSize(TDictionaryType Kind)
{
  constexpr uint32_t requested[DictionaryTypeCount] = {32, 32, 32, 32, 32, 40, 48, 48,
                                                       40, 56, 64, 72, 72, 88, 32, 32};
  return (requested[Kind] + 15) & ~uint32_t(15);
}

// "DictMemoryCache" followed by this suffix names a kind's pool.
const char* DictionaryTypeSuffix(TDictionaryType Kind);

// Reference-counted pools, one per kind. Not synchronised: every dictionary
// and cache that draws from one set runs on the same thread (or under one
// lock), and the set outlives them all.
class TDictionaryMemoryCacheManagers
{
public:
  TDictionaryMemoryCacheManagers() = default;
  virtual ~TDictionaryMemoryCacheManagers() = default; // frees every pool left, whatever its count
  TDictionaryMemoryCacheManagers(const TDictionaryMemoryCacheManagers&) = delete;
  TDictionaryMemoryCacheManagers& operator=(const TDictionaryMemoryCacheManagers&) = delete;

  // The kind's pool, created on the first acquisition (64 blocks a chunk).
  TMemoryCacheManager* AcquireManager(TDictionaryType Kind);
  // Below two users the pool goes at once, so one release too many leaves the
  // count at 0 rather than negative.
  void ReleaseManager(TDictionaryType Kind);
  // One name for every pool in use; the kind suffixes are dropped.
  void SetName(const std::string& Name);

  int32_t ReferenceCount(TDictionaryType Kind) const { return FCounts[Kind]; }
  // The kind's pool, or null while nobody holds it.
  TMemoryCacheManager* Manager(TDictionaryType Kind) const { return FManagers[Kind].get(); }

private:
  std::unique_ptr<TMemoryCacheManager> FManagers[DictionaryTypeCount];
  int32_t FCounts[DictionaryTypeCount] = {};
};

} // namespace corvalin
