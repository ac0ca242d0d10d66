/*
 * Checks the object that holds one block pool for each kind of dictionary key. AcquireManager
 * creates a pool on first use and counts its users, ReleaseManager takes one off the count and
 * drops the pool at 0, and Manager only looks the pool up. Each test builds its own set, so no
 * counts carry over.
 */
#include "foundation/dictionarymemorycachemanagers.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

TEST(DictionaryMemoryCacheManagers, PoolPerKindWithItsBlockSizeAndName)
{
  struct TCase
  {
    TDictionaryType Kind;
    int Ordinal;
    uint32_t BlockSize;
    const char* Name;
  };
  // The ordinals are pinned because they do not follow key width: 192 bits is 7 and 128 bits is 8.
  // Several widths share a block size, such as 48 for 96 to 192 bits.
  const TCase cases[] = {
      {dtAnsiString, 0, 32, "DictMemoryCacheAnsiString"},
      {dtUnicodeString, 1, 32, "DictMemoryCacheUnicodeString"},
      {dtInteger, 2, 32, "DictMemoryCacheInteger"},
      {dtPointer, 3, 32, "DictMemoryCachePointer"},
      {dt64Bit, 4, 32, "DictMemoryCache64Bit"},
      {dt96Bit, 5, 48, "DictMemoryCache96Bit"},
      {dt160Bit, 6, 48, "DictMemoryCache160Bit"},
      {dt192Bit, 7, 48, "DictMemoryCache192Bit"},
      {dt128Bit, 8, 48, "DictMemoryCache128Bit"},
      {dt256Bit, 9, 64, "DictMemoryCache256Bit"},
      {dt320Bit, 10, 64, "DictMemoryCache320Bit"},
      {dt352Bit, 11, 80, "DictMemoryCache352Bit"},
      {dt384Bit, 12, 80, "DictMemoryCache384Bit"},
      {dt512Bit, 13, 96, "DictMemoryCache512Bit"},
      {dtAnsiStringAnsiString, 14, 32, "DictMemoryCacheAnsiStringAnsiString"},
      {dtUnicodeStringUnicodeString, 15, 32, "DictMemoryCacheUnicodeStringUnicodeString"},
  };
  TDictionaryMemoryCacheManagers managers;
  for (const auto& c : cases)
  {
    EXPECT_EQ(int(c.Kind), c.Ordinal);
    // Pools of the earlier rows are still held at this point, so this also shows that acquiring
    // one kind creates none for the kinds after it.
    EXPECT_EQ(managers.Manager(c.Kind), nullptr) << "none until first use";
    TMemoryCacheManager* pool = managers.AcquireManager(c.Kind);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->BlockSize(), c.BlockSize) << c.Name;
    EXPECT_EQ(pool->CacheName(), c.Name);
    EXPECT_GE(pool->ItemsPerChunk(), 64u) << c.Name;
    EXPECT_EQ(pool->AlignOffset(), 0u);
  }
}

TEST(DictionaryMemoryCacheManagers, ReferenceCountsShareAndFreeThePool)
{
  TDictionaryMemoryCacheManagers managers;
  TMemoryCacheManager* first = managers.AcquireManager(dtInteger);
  EXPECT_EQ(managers.AcquireManager(dtInteger), first);
  EXPECT_EQ(managers.ReferenceCount(dtInteger), 2);
  EXPECT_EQ(managers.ReferenceCount(dtPointer), 0) << "kinds are separate";
  managers.ReleaseManager(dtInteger);
  EXPECT_EQ(managers.ReferenceCount(dtInteger), 1);
  EXPECT_EQ(managers.Manager(dtInteger), first);
  managers.ReleaseManager(dtInteger);
  // The pool is given up here, so first is stale from now on and is not compared with the pool
  // acquired below, which might get the same address.
  EXPECT_EQ(managers.ReferenceCount(dtInteger), 0);
  EXPECT_EQ(managers.Manager(dtInteger), nullptr);
  // The count must stay at 0. If it fell to -1, the next acquire would bring it to 0 and not to
  // the 1 expected at the end.
  managers.ReleaseManager(dtInteger); // one release too many
  EXPECT_EQ(managers.ReferenceCount(dtInteger), 0);
  EXPECT_NE(managers.AcquireManager(dtInteger), nullptr) << "a released kind can be acquired again";
  EXPECT_EQ(managers.ReferenceCount(dtInteger), 1);
}

TEST(DictionaryMemoryCacheManagers, SetNameRenamesOnlyPoolsInUse)
{
  TDictionaryMemoryCacheManagers managers;
  managers.AcquireManager(dtPointer);
  managers.AcquireManager(dt320Bit);
  managers.SetName("Flows");
  EXPECT_EQ(managers.Manager(dtPointer)->CacheName(), "Flows");
  EXPECT_EQ(managers.Manager(dt320Bit)->CacheName(), "Flows");
  // The new name is not remembered for later: a pool created after SetName starts with the default
  // name of its kind.
  EXPECT_EQ(managers.AcquireManager(dtInteger)->CacheName(), "DictMemoryCacheInteger");
}

} // namespace
} // namespace corvalin
