/*
 * Checks the family of hash dictionaries: a set of typed tests runs the same rules over ten key
 * types, and the tests after it cover what belongs to one type, such as letter case, iteration
 * order and lookup hints. Entries sit in chains under a power of two of buckets, and their nodes
 * come from a pool that is either the dictionary's own or shared through a manager object. A
 * lookup that misses sets the value to null, which many tests rely on. Iteration starts with
 * ResetIterator and goes on with GetNext until it returns false.
 */
#include "foundation/hashdictionaries.h"

#include "tests/foundation/dictionarytestkeys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using testing::V;

// Gives the shared fixture a suite name of its own in this file. Its Key function turns a number
// into a key of the type under test; it is called through this-> because the fixture is a
// dependent base class.
template <typename TDictionary>
using HashDictionaryFamily = testing::KeyedFamily<TDictionary>;

using TDictionaries =
    ::testing::Types<TAnsiStringDictionary, TIntegerDictionary, TPointerDictionary, TPointerDictionaryCounter,
                     T64BitDictionary, T96BitDictionary, T128BitDictionary, T192BitDictionary,
                     T320BitDictionary, T512BitDictionary>;
TYPED_TEST_SUITE(HashDictionaryFamily, TDictionaries);

TYPED_TEST(HashDictionaryFamily, GrowsPastFourFifthsOfTheBuckets)
{
  TypeParam d;
  EXPECT_EQ(d.BucketCount(), 32u);
  EXPECT_EQ(d.GrowThreshold(), 25u);
  std::map<uint32_t, uint32_t> growthAt; // entry number -> bucket count after it
  for (uint32_t i = 1; i <= 1700; ++i)
  {
    const uint32_t before = d.BucketCount();
    d.Add(this->Key(i), V(i));
    if (d.BucketCount() != before)
      growthAt[i] = d.BucketCount();
  }
  // The table doubles when an entry goes past four fifths of the buckets, rounded down: 32 buckets
  // hold 25 entries and the 26th brings 64, which hold 51, so the 52nd brings 128. After the last
  // growth 4096 buckets allow 3276 entries, well above the 1700 added.
  const std::map<uint32_t, uint32_t> expected{{26, 64},    {52, 128},   {103, 256},  {205, 512},
                                              {410, 1024}, {820, 2048}, {1639, 4096}};
  EXPECT_EQ(growthAt, expected);
  EXPECT_EQ(d.GrowThreshold(), 3276u);
  EXPECT_EQ(d.Mask(), 4095u);
  for (uint32_t i = 1; i <= 1700; ++i)
  {
    void* value = nullptr;
    ASSERT_TRUE(d.TryGetValue(this->Key(i), value)) << i;
    ASSERT_EQ(value, V(i));
  }
}

TYPED_TEST(HashDictionaryFamily, AddingAPresentKeyKeepsTheFirstValue)
{
  TypeParam d;
  d.Add(this->Key(7), V(1));
  // Add does not overwrite, so a caller cannot use it to update a value.
  d.Add(this->Key(7), V(2));
  void* value = nullptr;
  EXPECT_TRUE(d.TryGetValue(this->Key(7), value));
  EXPECT_EQ(value, V(1));
  EXPECT_EQ(d.Count(), 1u);
}

TYPED_TEST(HashDictionaryFamily, EmptyDictionaryAnswersFalseAndNull)
{
  TypeParam d;
  // Starts as something other than null, to show that a miss writes the value and does not leave
  // it alone.
  void* value = V(99);
  EXPECT_FALSE(d.TryGetValue(this->Key(1), value));
  EXPECT_EQ(value, nullptr);
  d.Remove(this->Key(1)); // ignored
  EXPECT_EQ(d.Count(), 0u);
}

TYPED_TEST(HashDictionaryFamily, ClearKeepsTheGrownBucketsAndEmptiesEverything)
{
  TypeParam d;
  for (uint32_t i = 0; i < 100; ++i)
    d.Add(this->Key(i), V(i + 1));
  // The 52nd entry brought 128 buckets, which hold 102 entries, so 100 cause no further growth.
  ASSERT_EQ(d.BucketCount(), 128u);
  // Taken before Clear, because the pool may already hold spare nodes; only the difference of 100
  // is certain.
  const uint32_t freeBefore = d.NodePool()->FreeCount();
  d.Clear();
  EXPECT_EQ(d.Count(), 0u);
  EXPECT_EQ(d.BucketCount(), 128u);
  EXPECT_EQ(d.NodePool()->FreeCount(), freeBefore + 100) << "every node back in the pool";
  void* value;
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_FALSE(d.TryGetValue(this->Key(i), value));
  d.Add(this->Key(5), V(6));
  EXPECT_TRUE(d.TryGetValue(this->Key(5), value));
  EXPECT_EQ(value, V(6));
}

// Random adds and removes against std::map, through several growths, with
// keys that land in shared chains (head, middle and tail removals alike).
TYPED_TEST(HashDictionaryFamily, AgreesWithAReferenceMap)
{
  TypeParam d;
  std::map<uint32_t, uintptr_t> model;
  // A fixed seed gives the same steps on every run, so a failure can be repeated.
  std::mt19937 random(42);
  for (int step = 0; step < 20000; ++step)
  {
    const uint32_t n = random() % 3000;
    const uintptr_t value = uintptr_t(step) + 1;
    // Two steps in three add and one removes, so the table fills up while removals still hit many
    // present keys.
    if (random() % 3 != 0)
    {
      d.Add(this->Key(n), V(value));
      // emplace keeps the value of a key that is already there, as Add does; an assignment would
      // make the model differ from the dictionary.
      model.emplace(n, value);
    }
    else
    {
      d.Remove(this->Key(n));
      model.erase(n);
    }
    // Checked after every step, so a wrong count is caught at the step that caused it and not at
    // the end.
    ASSERT_EQ(d.Count(), model.size());
  }
  for (uint32_t n = 0; n < 3000; ++n)
  {
    void* value = nullptr;
    const auto it = model.find(n);
    ASSERT_EQ(d.TryGetValue(this->Key(n), value), it != model.end()) << n;
    ASSERT_EQ(value, it != model.end() ? V(it->second) : nullptr) << n;
  }
}

TYPED_TEST(HashDictionaryFamily, SharedPoolIsAcquiredOnceByEachAndFreedWithTheLast)
{
  using Traits = typename TypeParam::TTraits;
  // Declared before the dictionaries, so it is destroyed after them and they can still give up
  // their pool.
  TDictionaryMemoryCacheManagers managers;
  {
    TypeParam a(&managers);
    {
      TypeParam b(&managers);
      EXPECT_EQ(managers.ReferenceCount(Traits::Kind), 2);
      EXPECT_EQ(a.NodePool(), managers.Manager(Traits::Kind));
      EXPECT_EQ(b.NodePool(), a.NodePool());
      // Both take nodes from one pool under the same keys but with different values; when b is
      // gone, a must still hold its own 50 entries.
      for (uint32_t i = 0; i < 50; ++i)
      {
        a.Add(this->Key(i), V(1));
        b.Add(this->Key(i), V(2));
      }
    }
    EXPECT_EQ(managers.ReferenceCount(Traits::Kind), 1);
    void* value;
    EXPECT_TRUE(a.TryGetValue(this->Key(49), value));
    EXPECT_EQ(value, V(1));
  }
  EXPECT_EQ(managers.ReferenceCount(Traits::Kind), 0);
  // The pool goes with its last user, so a pointer to it must not be kept beyond the dictionaries.
  EXPECT_EQ(managers.Manager(Traits::Kind), nullptr);
}

// Wide keys that differ in one byte only are different keys, whichever byte.
TEST(HashDictionary, WideKeysCompareEveryByte)
{
  T320BitDictionary d320;
  T512BitDictionary d512;
  T96BitDictionary d96;
  const auto k320 = testing::MakeBinaryKey<T320BitKey>(1);
  const auto k512 = testing::MakeBinaryKey<T512BitKey>(1);
  const auto k96 = testing::MakeBinaryKey<T96BitKey>(1);
  d320.Add(k320, V(1));
  d512.Add(k512, V(1));
  d96.Add(k96, V(1));
  void* value;
  // Takes the key by value, so the original stays whole and each lookup differs from it in a
  // single bit of one byte.
  auto flipped = [](auto key, size_t at)
  {
    key.Bytes[at] ^= 0x10;
    return key;
  };
  // 64 is the size of the widest key in bytes; the 320-bit key has 40 and the 96-bit key 12, hence
  // the limits inside the loop.
  for (size_t at = 0; at < 64; ++at)
  {
    if (at < 40)
    {
      EXPECT_FALSE(d320.TryGetValue(flipped(k320, at), value)) << at;
    }
    EXPECT_FALSE(d512.TryGetValue(flipped(k512, at), value)) << at;
    if (at < 12)
    {
      EXPECT_FALSE(d96.TryGetValue(flipped(k96, at), value)) << at;
    }
  }
}

TEST(AnsiStringDictionary, EmptyKeyIsValidAndHashesToBucketZero)
{
  EXPECT_EQ(TAnsiStringKeyTraits::Hash(""), 0u);
  TAnsiStringDictionary d;
  d.Add("x", V(2));
  // Added after "x", so it heads its chain even if both keys fall into bucket 0.
  d.Add("", V(1));
  void* value = nullptr;
  EXPECT_TRUE(d.TryGetValue("", value));
  EXPECT_EQ(value, V(1));
  // Bucket 0 comes first in an iteration, and "" heads its chain.
  d.ResetIterator();
  // Filled beforehand, so an empty result proves that GetNext wrote the key.
  std::string key = "junk";
  ASSERT_TRUE(d.GetNext(key, value));
  EXPECT_EQ(key, "");
  EXPECT_EQ(value, V(1));
  d.Remove("");
  EXPECT_FALSE(d.TryGetValue("", value));
  EXPECT_EQ(d.Count(), 1u);
}

TEST(AnsiStringDictionary, CaseInsensitiveKeysAreStoredUpperCase)
{
  TAnsiStringDictionary d;
  // Set while the dictionary is empty, because the mode decides the form in which a key is stored
  // and looked up.
  d.SetCaseSensitive(false);
  d.Add("Eth0", V(1));
  d.Add("eth0", V(2)); // the same key
  void* value = nullptr;
  for (const char* form : {"ETH0", "eth0", "Eth0", "eTH0"})
  {
    EXPECT_TRUE(d.TryGetValue(form, value)) << form;
    EXPECT_EQ(value, V(1)) << form;
  }
  EXPECT_EQ(d.Count(), 1u);
  d.ResetIterator();
  std::string key;
  ASSERT_TRUE(d.GetNext(key, value));
  EXPECT_EQ(key, "ETH0");
  EXPECT_FALSE(d.GetNext(key, value));
  d.Remove("eTh0");
  EXPECT_EQ(d.Count(), 0u);
}

TEST(AnsiStringDictionary, CaseRules)
{
  struct TCase
  {
    bool CaseSensitive;
    std::string Added, Asked;
    bool Found;
  };
  const std::string longKey(300, 'q'); // beyond the on-stack conversion buffer
  std::string longUpper(300, 'Q');
  // Only ASCII letters are folded: the two bytes of the sharp s are the same in both spellings.
  // Those literals are split because an e after \x9f would be read as another hex digit. The long
  // key shows that folding also works past the buffer.
  const TCase cases[] = {
      {true, "Eth0", "Eth0", true},
      {true, "Eth0", "ETH0", false},
      {false, "Eth0", "ETH0", true},
      {false, longKey, longUpper, true},
      {false,
       "stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E",
       true}, // UTF-8 bytes pass unchanged
      {false, "a b-c_1", "A B-C_1", true},
      {false, "abc", "abd", false},
  };
  for (const auto& c : cases)
  {
    TAnsiStringDictionary d;
    d.SetCaseSensitive(c.CaseSensitive);
    d.Add(c.Added, V(1));
    void* value;
    EXPECT_EQ(d.TryGetValue(c.Asked, value), c.Found) << c.Added << " / " << c.Asked;
  }
}

TEST(AnsiStringDictionary, KeysAreCopiedNotReferenced)
{
  TAnsiStringDictionary d;
  std::string key = "volatile";
  d.Add(key, V(1));
  // Changes the caller's string after the Add; a dictionary that kept a reference to it would now
  // lose the old key.
  key.assign("overwritten");
  void* value;
  EXPECT_TRUE(d.TryGetValue("volatile", value));
  EXPECT_FALSE(d.TryGetValue(key, value));
}

// GetNext visits every entry once, may drop the entry it just returned, and
// stays at its end until ResetIterator.
TEST(HashDictionaryIteration, VisitsEachEntryOnceAndSurvivesRemovingTheCurrentOne)
{
  TIntegerDictionary d;
  for (int32_t i = 0; i < 300; ++i)
    d.Add(i, V(uintptr_t(i) + 1));
  d.ResetIterator();
  std::set<int32_t> seen;
  int32_t key;
  void* value;
  while (d.GetNext(key, value))
  {
    ASSERT_EQ(value, V(uintptr_t(key) + 1));
    ASSERT_TRUE(seen.insert(key).second) << "visited twice: " << key;
    // Removing the entry just handed out must not cost the iterator its place, although the node
    // of that entry goes back to the pool.
    if (key % 2 == 0)
      d.Remove(key);
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(d.Count(), 150u);
  EXPECT_FALSE(d.GetNext(key, value)) << "the end stays the end";
  d.ResetIterator();
  int visited = 0;
  while (d.GetNext(key, value))
  {
    // The even keys were dropped in the first pass, which leaves 150 odd ones.
    EXPECT_EQ(key % 2, 1);
    ++visited;
  }
  EXPECT_EQ(visited, 150);
}

// Three integer keys that share one of the 32 first buckets.
std::vector<int32_t> KeysInBucket(uint32_t Bucket)
{
  std::vector<int32_t> keys;
  for (int32_t k = 0; keys.size() < 3; ++k)
    if ((MixInteger32(uint32_t(k)) & 31) == Bucket)
      keys.push_back(k);
  return keys;
}

// Within a bucket the newest entry comes first.
TEST(HashDictionaryIteration, ChainOrderIsNewestFirst)
{
  TIntegerDictionary d;
  const std::vector<int32_t> sameBucket = KeysInBucket(5);
  for (int32_t k : sameBucket)
    d.Add(k, V(1));
  d.ResetIterator();
  std::vector<int32_t> order;
  int32_t key;
  void* value;
  while (d.GetNext(key, value))
    order.push_back(key);
  // The keys went in as first, second, third and must come out as third, second, first.
  EXPECT_EQ(order, (std::vector<int32_t>{sameBucket[2], sameBucket[1], sameBucket[0]}));
}

TEST(HashDictionaryIteration, RemovingTheNextEntryIsSafe)
{
  TIntegerDictionary d;
  const std::vector<int32_t> sameBucket = KeysInBucket(9);
  for (int32_t k : sameBucket)
    d.Add(k, V(1));
  d.ResetIterator();
  int32_t key;
  void* value;
  ASSERT_TRUE(d.GetNext(key, value));
  EXPECT_EQ(key, sameBucket[2]);
  // An iterator that has already looked ahead would be left pointing at a freed node here, so
  // Remove has to keep it on a live entry. The walk then goes on with the oldest key of the chain.
  d.Remove(sameBucket[1]); // the entry GetNext would hand out next
  ASSERT_TRUE(d.GetNext(key, value));
  EXPECT_EQ(key, sameBucket[0]);
  EXPECT_FALSE(d.GetNext(key, value));
}

TEST(T320BitDictionary, IterationHandsOutTheKeyInsideTheNode)
{
  T320BitDictionary d;
  const auto k = testing::MakeBinaryKey<T320BitKey>(3);
  d.Add(k, V(1));
  d.ResetIterator();
  const T320BitKey* key = nullptr;
  void* value;
  ASSERT_TRUE(d.GetNext(key, value));
  EXPECT_EQ(*key, k);
  EXPECT_NE(key, &k);
  // The key is handed out as a pointer into the node and not as a copy, so it must not be used
  // once that entry has been removed.
  EXPECT_EQ(static_cast<const void*>(key), &d.Find(k)->Key);
}

TEST(T320BitDictionary, HintsWorkUntilTheTableGrows)
{
  T320BitDictionary d;
  const auto present = testing::MakeBinaryKey<T320BitKey>(1);
  const auto absent = testing::MakeBinaryKey<T320BitKey>(2);
  // Filled with values no table of this size reports, to show that the call sets both even when
  // the key is missing.
  uint32_t bucket = 999, mask = 999;
  void* value = V(5);
  EXPECT_FALSE(d.TryGetValueWithHint(present, value, bucket, mask)) << "empty";
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(mask, 31u);
  EXPECT_EQ(bucket, T320BitKeyTraits::Hash(present) & 31);
  d.Add(present, V(7));

  ASSERT_TRUE(d.TryGetValueWithHint(present, value, bucket, mask));
  EXPECT_EQ(value, V(7));
  EXPECT_TRUE(d.TryGetValueByHint(bucket, mask, present, value));
  EXPECT_EQ(value, V(7));
  // A hint counts only with the mask it was made under; any other mask is refused before the
  // bucket is of use.
  EXPECT_FALSE(d.TryGetValueByHint(bucket, mask + 1, present, value)) << "mask differs";
  EXPECT_FALSE(d.TryGetValueByHint(mask + 1, mask, present, value)) << "bucket outside the table";

  uint32_t absentBucket, absentMask;
  EXPECT_FALSE(d.TryGetValueWithHint(absent, value, absentBucket, absentMask));
  EXPECT_EQ(absentBucket, T320BitKeyTraits::Hash(absent) & 31) << "reported found or not";
  EXPECT_FALSE(d.TryGetValueByHint(absentBucket, absentMask, absent, value));

  // Thirty more entries make 31, past the 25 that 32 buckets hold, so the table doubles and the
  // mask goes from 31 to 63.
  for (uint32_t i = 10; i < 40; ++i)
    d.Add(testing::MakeBinaryKey<T320BitKey>(i), V(i));
  ASSERT_EQ(d.Mask(), 63u);
  // The key is still present, so a false here means only that the hint is out of date; the caller
  // has to fall back on a full lookup, as the last check does.
  EXPECT_FALSE(d.TryGetValueByHint(bucket, mask, present, value)) << "a hint from before the growth";
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(d.TryGetValue(present, value));
}

TEST(HashDictionary, OwnPoolHoldsOneNodePerBlockThirtyTwoPerChunk)
{
  TIntegerDictionary d;
  EXPECT_EQ(d.NodePool()->BlockSize(), 32u);
  d.Add(1, V(1));
  EXPECT_EQ(d.NodePool()->ChunkCount(), 1u);
  // One chunk has room for more than the 25 entries a new table takes before it grows.
  EXPECT_GE(d.NodePool()->ItemsPerChunk(), 32u);
  d.Remove(1);
  d.Add(2, V(2));
  EXPECT_EQ(d.NodePool()->ChunkCount(), 1u) << "a removed node is reused";
}

} // namespace
} // namespace corvalin
