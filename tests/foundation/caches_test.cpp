/*
 * Checks the least-recently-used caches: entries sit in a list from most to least recently used
 * and are also found by key through a dictionary. Typed tests run the shared behaviour over six
 * key kinds, while the rest cover what single classes add, such as hints, case folding and
 * touching during a walk. Adding a new key or touching an entry puts it at the head, and
 * RemoveOldest takes from the tail. Iteration runs from head to tail and has its position inside
 * the cache, so other calls on the same cache can move or end it.
 */
#include "foundation/caches.h"

#include "tests/foundation/dictionarytestkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using testing::V;

template <typename TCache>
using CacheFamily = testing::KeyedFamily<TCache>;

using TCaches =
    ::testing::Types<TIntegerCache, TPointerCache, TAnsiStringCache, T96BitCache, T128BitCache, T320BitCache>;
TYPED_TEST_SUITE(CacheFamily, TCaches);

// Touching 1 turns the order 3 2 1 into 1 3 2, so the entries leave as 2, 3, 1.
TYPED_TEST(CacheFamily, TouchedEntryLeavesLast)
{
  TypeParam c;
  c.Add(this->Key(1), V(0xA));
  c.Add(this->Key(2), V(0xB));
  c.Add(this->Key(3), V(0xC));
  void* value = nullptr;
  ASSERT_TRUE(c.TryGetValue(this->Key(1), value, true));
  EXPECT_EQ(value, V(0xA));
  EXPECT_EQ(c.GetOldestValue(), V(0xB));
  EXPECT_EQ(c.RemoveOldest(), V(0xB));
  EXPECT_EQ(c.RemoveOldest(), V(0xC));
  EXPECT_EQ(c.RemoveOldest(), V(0xA));
  EXPECT_EQ(c.RemoveOldest(), nullptr);
  EXPECT_EQ(c.GetOldestValue(), nullptr);
  EXPECT_EQ(c.Count(), 0);
  // The earlier hit left 0xA in value, so the null below shows that a miss overwrites the output.
  EXPECT_FALSE(c.TryGetValue(this->Key(1), value, true)) << "gone from the dictionary too";
  EXPECT_EQ(value, nullptr);
}

TYPED_TEST(CacheFamily, AddOfAPresentKeyNeitherChangesNorMovesIt)
{
  TypeParam c;
  c.Add(this->Key(1), V(0xA));
  c.Add(this->Key(2), V(0xB));
  // The key is present, so 0xF is dropped. Replacing a value takes SetValue or a Remove first.
  c.Add(this->Key(1), V(0xF));
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.RemoveOldest(), V(0xA));
  EXPECT_EQ(c.RemoveOldest(), V(0xB));
}

// Every node back in its pool, after eviction and on destruction, with the
// list and dictionary nodes drawn from the one shared pool of the key kind.
TYPED_TEST(CacheFamily, NodesComeFromAndReturnToTheSharedPool)
{
  using Traits = typename TypeParam::TTraits;
  // Declared outside the inner block because it must outlive the cache, and so that the reference
  // count can be read after the cache is gone.
  TDictionaryMemoryCacheManagers managers;
  {
    TypeParam c(&managers);
    EXPECT_FALSE(c.OwnsManagers());
    EXPECT_EQ(managers.ReferenceCount(Traits::Kind), 2) << "list nodes and dictionary nodes";
    TMemoryCacheManager* pool = managers.Manager(Traits::Kind);
    EXPECT_EQ(c.NodePool(), pool);
    for (uint32_t i = 0; i < 100; ++i)
      c.Add(this->Key(i), V(i + 1));
    // Nodes in use are all nodes in the chunks less the free ones. Each entry takes a list node
    // and a dictionary node: 100 entries use 200, and the 40 left after 60 evictions use 80.
    const uint32_t inUse = pool->ItemsPerChunk() * pool->ChunkCount() - pool->FreeCount();
    EXPECT_EQ(inUse, 200u);
    for (uint32_t i = 0; i < 60; ++i)
      ASSERT_EQ(c.RemoveOldest(), V(i + 1));
    EXPECT_EQ(pool->ItemsPerChunk() * pool->ChunkCount() - pool->FreeCount(), 80u);
    c.SetName("Named");
    EXPECT_EQ(pool->CacheName(), "Named");
  }
  EXPECT_EQ(managers.ReferenceCount(Traits::Kind), 0);
}

TYPED_TEST(CacheFamily, MakesItsOwnPoolSetWithoutOne)
{
  TypeParam c;
  EXPECT_TRUE(c.OwnsManagers());
  c.Add(this->Key(1), V(1));
  EXPECT_EQ(c.NodePool(), c.Managers()->Manager(TypeParam::TTraits::Kind));
}

// Random use against a list model: adds, touching lookups, removals where the
// class has them, evictions past a limit.
TEST(IntegerCache, AgreesWithAListModel)
{
  // The list model repeats each operation in its simplest form, and results, values and counts are
  // compared at each step. With 500 possible keys and a limit of 300, hits, misses and evictions
  // all come up.
  TIntegerCache c;
  std::list<std::pair<int32_t, uintptr_t>> model; // most recent first
  auto find = [&](int32_t k)
  { return std::find_if(model.begin(), model.end(), [k](const auto& e) { return e.first == k; }); };
  // The fixed seed makes a failing step repeatable.
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step)
  {
    const int32_t k = int32_t(random() % 500);
    void* value = nullptr;
    switch (random() % 4)
    {
    case 0:
    case 1:
      c.Add(k, V(uintptr_t(step) + 1));
      // The model ignores a present key just as the cache does, leaving both its value and its
      // place.
      if (find(k) == model.end())
        model.emplace_front(k, uintptr_t(step) + 1);
      break;
    case 2:
    {
      const auto it = find(k);
      ASSERT_EQ(c.TryGetValue(k, value, true), it != model.end());
      if (it != model.end())
      {
        ASSERT_EQ(value, V(it->second));
        // splice relinks the node without copying it, so the entry becomes the most recent one.
        model.splice(model.begin(), model, it);
      }
      break;
    }
    default:
    {
      const auto it = find(k);
      ASSERT_EQ(c.Remove(k), it != model.end());
      if (it != model.end())
        model.erase(it);
    }
    }
    // The cache is given no limit of its own here; the caller evicts. The model's back must be the
    // entry that the cache drops.
    while (model.size() > 300)
    {
      ASSERT_EQ(c.RemoveOldest(), V(model.back().second));
      model.pop_back();
    }
    ASSERT_EQ(size_t(c.Count()), model.size());
  }
  c.ResetIterator();
  int32_t key;
  void* value;
  // After the last step the whole order is compared, newest first, not only the entries that were
  // evicted.
  for (const auto& e : model)
  {
    ASSERT_TRUE(c.GetNext(key, value));
    ASSERT_EQ(key, e.first);
    ASSERT_EQ(value, V(e.second));
  }
  EXPECT_FALSE(c.GetNext(key, value));
}

// Keys from most to least recent. It restarts the cache's own iterator, so a walk already under
// way on the same cache is lost.
std::vector<int32_t> Walk(TIntegerCache& c)
{
  std::vector<int32_t> keys;
  c.ResetIterator();
  int32_t key;
  void* value;
  while (c.GetNext(key, value))
    keys.push_back(key);
  return keys;
}

// Two entries are read, so 3 is current and 2 is next. Removing 3 leaves 2 and 1 to visit, and
// removing 2 leaves only 1: Remove has to correct the stored position, or the walk would follow a
// node that is gone.
TEST(IntegerCache, IterationSurvivesRemovingTheCurrentOrTheNextEntry)
{
  for (bool removeNext : {false, true})
  {
    TIntegerCache c;
    for (int32_t k = 1; k <= 4; ++k)
      c.Add(k, V(uintptr_t(k)));
    // Order: 4 3 2 1.
    c.ResetIterator();
    int32_t key;
    void* value;
    ASSERT_TRUE(c.GetNext(key, value));
    ASSERT_TRUE(c.GetNext(key, value));
    ASSERT_EQ(key, 3);
    EXPECT_TRUE(c.Remove(removeNext ? 2 : 3));
    std::vector<int32_t> rest;
    while (c.GetNext(key, value))
      rest.push_back(key);
    const std::vector<int32_t> expected = removeNext ? std::vector<int32_t>{1} : std::vector<int32_t>{2, 1};
    EXPECT_EQ(rest, expected);
  }
}

TEST(IntegerCache, LookupsEndAnIteration)
{
  TIntegerCache c;
  c.Add(1, V(1));
  c.Add(2, V(2));
  int32_t key;
  void* value;
  c.ResetIterator();
  ASSERT_TRUE(c.GetNext(key, value));
  // One of two entries has been read, so another would still follow. The false below comes from
  // the lookup ending the walk, not from the list running out.
  EXPECT_TRUE(c.Contains(1, true));
  EXPECT_FALSE(c.GetNext(key, value));
  c.ResetIterator();
  ASSERT_TRUE(c.GetNext(key, value));
  EXPECT_FALSE(c.TryGetValue(99, value, true)) << "a miss ends it as well";
  EXPECT_FALSE(c.GetNext(key, value));
  c.ResetIterator();
  ASSERT_TRUE(c.GetNext(key, value));
  c.RemoveOldest();
  EXPECT_FALSE(c.GetNext(key, value));
}

TEST(IntegerCache, RemovingTheOnlyEntryAndClearing)
{
  TIntegerCache c;
  c.Clear(); // empty: nothing happens
  c.Add(5, V(5));
  EXPECT_TRUE(c.Remove(5));
  EXPECT_FALSE(c.Remove(5));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.GetOldestValue(), nullptr);
  EXPECT_EQ(c.RemoveOldest(), nullptr);
  EXPECT_TRUE(Walk(c).empty());
  c.Add(6, V(6)); // head and tail were reset
  c.Add(7, V(7));
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{7, 6}));
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_FALSE(c.Contains(6, true));
  // Add ignores a present key, so getting 8 back proves that Clear removed the old entry for 6.
  c.Add(6, V(8));
  EXPECT_EQ(c.GetOldestValue(), V(8));
}

TEST(IntegerCache, TouchWithoutTouchingLeavesTheOrder)
{
  TIntegerCache c;
  c.Add(1, V(1));
  c.Add(2, V(2));
  void* value = nullptr;
  // With false as the last argument a lookup only reads, so 1 stays the oldest until the touching
  // Contains below.
  EXPECT_TRUE(c.TryGetValue(1, value, false));
  EXPECT_EQ(value, V(1));
  EXPECT_TRUE(c.Contains(1, false));
  EXPECT_EQ(c.GetOldestValue(), V(1));
  EXPECT_TRUE(c.Contains(1, true));
  EXPECT_EQ(c.GetOldestValue(), V(2));
}

// TouchOldest moves the tail to the head: 3 2 1 becomes 1 3 2, then 2 1 3, then 3 2 1 again.
TEST(PointerCache, TouchOldestRotatesTheEntries)
{
  TPointerCache c;
  c.Add(V(1), V(1));
  c.TouchOldest(); // one entry: nothing to do
  EXPECT_EQ(c.GetOldestValue(), V(1));
  c.Add(V(2), V(2));
  c.Add(V(3), V(3));
  std::vector<void*> oldest;
  for (int i = 0; i < 3; ++i)
  {
    oldest.push_back(c.GetOldestValue());
    c.TouchOldest();
  }
  EXPECT_EQ(oldest, (std::vector<void*>{V(1), V(2), V(3)}));
  EXPECT_EQ(c.GetOldestValue(), V(1)) << "three calls bring the order back";
  EXPECT_EQ(c.RemoveOldest(), V(1));
  EXPECT_EQ(c.RemoveOldest(), V(2));
  EXPECT_EQ(c.RemoveOldest(), V(3));
}

TEST(PointerCache, TouchCurrentMovesTheEntryToTheHead)
{
  TPointerCache c;
  for (uintptr_t k = 1; k <= 3; ++k)
    c.Add(V(k), V(k * 10));
  // Order: 3 2 1. Touch 2 in the middle: the iteration goes on with 1.
  c.ResetIterator();
  void* value;
  ASSERT_TRUE(c.GetNextValue(value));
  ASSERT_TRUE(c.GetNextValue(value));
  ASSERT_EQ(value, V(20));
  c.TouchCurrent();
  ASSERT_TRUE(c.GetNextValue(value));
  EXPECT_EQ(value, V(10));
  // Order: 2 3 1. Touch the tail: it becomes the head, the iteration ends.
  c.TouchCurrent();
  // The walk goes on from the entry's old place. Following its new place at the head would visit 2
  // and 3 again.
  EXPECT_FALSE(c.GetNextValue(value));
  EXPECT_EQ(c.GetOldestValue(), V(30));
  const void* key;
  c.ResetIterator();
  std::vector<const void*> keys;
  while (c.GetNext(key, value))
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<const void*>{V(1), V(2), V(3)}));
  c.TouchCurrent(); // no current entry: nothing
  EXPECT_EQ(c.GetOldestValue(), V(30));
}

TEST(AnsiStringCache, CaseInsensitiveAndSetValue)
{
  TAnsiStringCache c;
  // Set while the cache is still empty, before any key is stored. From then on keys are kept in
  // upper case, which is how GetNext returns them below.
  c.SetCaseSensitive(false);
  c.Add("Host.Example", V(1));
  c.Add("other", V(2));
  void* value = nullptr;
  EXPECT_TRUE(c.TryGetValue("HOST.example", value, true));
  EXPECT_EQ(value, V(1));
  // SetValue changes only entries that exist and doesn't add a missing key.
  EXPECT_FALSE(c.SetValue("absent", V(9), true));
  EXPECT_TRUE(c.SetValue("OTHER", V(3), true));
  EXPECT_EQ(c.GetOldestValue(), V(1)) << "SetValue with Touch moved OTHER to the head";
  c.ResetIterator();
  std::string key;
  ASSERT_TRUE(c.GetNext(key, value));
  EXPECT_EQ(key, "OTHER");
  EXPECT_EQ(value, V(3));
  ASSERT_TRUE(c.GetNext(key, value));
  EXPECT_EQ(key, "HOST.EXAMPLE");
  EXPECT_TRUE(c.Remove("host.EXAMPLE"));
  EXPECT_EQ(c.RemoveOldest(), V(3));
  EXPECT_EQ(c.Count(), 0);
}

TEST(T320BitCache, HintLookupsTouchAndFailAfterGrowth)
{
  T320BitCache c;
  const auto k1 = testing::MakeBinaryKey<T320BitKey>(1);
  const auto k2 = testing::MakeBinaryKey<T320BitKey>(2);
  c.Add(k1, V(1));
  c.Add(k2, V(2));
  uint32_t bucket, mask;
  void* value = nullptr;
  // Besides the value, the lookup fills in bucket and mask, which a later TryGetValueByHint takes
  // to find the same key again.
  ASSERT_TRUE(c.TryGetValueWithHint(k1, value, bucket, mask, true));
  EXPECT_EQ(value, V(1));
  EXPECT_EQ(c.GetOldestValue(), V(2)) << "touched";
  ASSERT_TRUE(c.TryGetValueWithHint(k2, value, bucket, mask, false));
  EXPECT_EQ(value, V(2)) << "the value comes without Touch too";
  EXPECT_EQ(c.GetOldestValue(), V(2));
  ASSERT_TRUE(c.TryGetValueByHint(bucket, mask, k2, value, true));
  EXPECT_EQ(c.GetOldestValue(), V(1));
  // Thirty more keys make the dictionary grow, and the remembered bucket and mask no longer fit
  // it. The lookup by hint then fails although k2 is still stored, so such a miss doesn't mean
  // that the key is absent.
  for (uint32_t i = 10; i < 40; ++i)
    c.Add(testing::MakeBinaryKey<T320BitKey>(i), V(i));
  EXPECT_FALSE(c.TryGetValueByHint(bucket, mask, k2, value, true));
  EXPECT_EQ(value, nullptr);
  c.ResetIterator();
  const T320BitKey* key = nullptr;
  ASSERT_TRUE(c.GetNext(key, value));
  EXPECT_EQ(*key, testing::MakeBinaryKey<T320BitKey>(39));
}

} // namespace
} // namespace corvalin
