#include "bonding/flowindex.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>
#include <vector>

namespace corvalin
{
namespace
{

// The tests below aim keys at buckets, so they fix the secret.
const TFlowHashSeed Seed = MakeFlowHashSeed(0x5EED);

uint64_t HashOf(const TFlowKey& Key)
{
  return HashFlowKey(Key, Seed);
}

TFlowKey NumberedKey(uint32_t N)
{
  TFlowKey key{};
  std::memcpy(key.SourceAddress + 12, &N, 4);
  key.Family = 4;
  key.Protocol = 17;
  key.DestinationPort = 53;
  return key;
}

// Records whose keys satisfy Wanted (on the key's hash), from consecutive
// numbers.
std::deque<TPacketFlow> RecordsWhere(size_t Count, const std::function<bool(uint64_t)>& Wanted,
                                     const TFlowHashSeed& Under = Seed)
{
  std::deque<TPacketFlow> records;
  for (uint32_t n = 0; records.size() < Count; ++n)
  {
    const TFlowKey key = NumberedKey(n);
    if (Wanted(HashFlowKey(key, Under)))
      records.emplace_back().Key = key;
  }
  return records;
}

// Every record still in the index is found at a slot that holds it, every
// removed one is not, and a hint to a slot only finds what the slot holds.
void ExpectExact(const TFlowIndex& Index, std::deque<TPacketFlow>& Records, const std::vector<bool>& Present)
{
  for (size_t i = 0; i < Records.size(); ++i)
  {
    const uint32_t slot = Index.Find(Records[i].Key, HashOf(Records[i].Key));
    if (!Present[i])
    {
      EXPECT_EQ(slot, TFlowIndex::NotFound) << "record " << i;
      continue;
    }
    ASSERT_NE(slot, TFlowIndex::NotFound) << "record " << i;
    EXPECT_EQ(Index.At(slot), &Records[i]);
    EXPECT_EQ(Index.FindByHint(slot, Index.Capacity(), Records[i].Key), &Records[i]);
    EXPECT_EQ(Index.FindByHint(slot, Index.Capacity() * 2, Records[i].Key), nullptr);
  }
}

// Runs that wrap past the table's end, keys that share both home and tag
// (every tag match but one is a false one), removal from the front, middle
// and end of a run.
TEST(FlowIndex, CollidingRunsAcrossTheTableEndStayExactThroughRemovals)
{
  constexpr uint64_t Mask = TFlowIndex::InitialCapacity - 1;
  const uint64_t sharedTag = HashOf(NumberedKey(0)) >> 57;
  struct TCase
  {
    const char* Name;
    size_t Count;
    std::function<bool(uint64_t)> Wanted;
    std::vector<size_t> RemovalOrder;
  };
  const std::vector<TCase> cases = {
      {"same home and tag at the last slot",
       20,
       [&](uint64_t H) { return (H & Mask) == Mask && (H >> 57) == sharedTag; },
       {10, 0, 19, 5, 18, 1}},
      {"homes in the last eight slots",
       40,
       [](uint64_t H) { return (H & Mask) >= Mask - 7; },
       {0, 39, 20, 21, 22, 3, 30, 7}},
      {"homes in the first and last slots",
       30,
       [](uint64_t H) { return (H & Mask) >= Mask - 1 || (H & Mask) <= 1; },
       {29, 0, 15, 14, 1, 2}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    std::deque<TPacketFlow> records = RecordsWhere(c.Count, c.Wanted);
    TFlowIndex index(Seed);
    for (TPacketFlow& r : records)
      index.Insert(&r, HashOf(r.Key));
    ASSERT_EQ(index.Capacity(), TFlowIndex::InitialCapacity);
    std::vector<bool> present(records.size(), true);
    ExpectExact(index, records, present);
    for (size_t victim : c.RemovalOrder)
    {
      EXPECT_TRUE(index.Remove(records[victim].Key, HashOf(records[victim].Key)));
      EXPECT_FALSE(index.Remove(records[victim].Key, HashOf(records[victim].Key)));
      present[victim] = false;
      ExpectExact(index, records, present);
    }
    EXPECT_EQ(index.Count(), c.Count - c.RemovalOrder.size());
  }
}

// Three hundred flows with one home bucket: the count of flows that went on
// past the home bucket passes 255 and sticks there, and every flow stays
// reachable while the run empties again from both ends.
TEST(FlowIndex, AHomeBucketPassedByMoreThan255FlowsKeepsEveryFlowReachable)
{
  constexpr uint64_t Mask = 512 - 1;
  const uint64_t home = HashOf(NumberedKey(0)) & Mask & ~uint64_t(7);
  std::deque<TPacketFlow> records =
      RecordsWhere(300, [&](uint64_t H) { return (H & Mask & ~uint64_t(7)) == home; });
  TFlowIndex index(Seed);
  for (TPacketFlow& r : records)
    index.Insert(&r, HashOf(r.Key));
  ASSERT_EQ(index.Capacity(), 512u);
  std::vector<bool> present(records.size(), true);
  ExpectExact(index, records, present);
  for (size_t i = 0; i < records.size() / 2; ++i)
    for (size_t victim : {i, records.size() - 1 - i})
    {
      ASSERT_TRUE(index.Remove(records[victim].Key, HashOf(records[victim].Key)));
      present[victim] = false;
      ExpectExact(index, records, present);
    }
  EXPECT_EQ(index.Count(), 0u);
  ExpectExact(index, records, present);
  index.Insert(&records[7], HashOf(records[7].Key));
  present[7] = true;
  ExpectExact(index, records, present);
}

TEST(FlowIndex, GrowthKeepsEveryFlowAndClearEmptiesTheIndex)
{
  std::deque<TPacketFlow> records = RecordsWhere(5000, [](uint64_t) { return true; });
  TFlowIndex index(Seed);
  for (TPacketFlow& r : records)
    index.Insert(&r, HashOf(r.Key));
  EXPECT_EQ(index.Capacity(), 8192u);
  std::vector<bool> present(records.size(), true);
  for (size_t i = 0; i < records.size(); i += 3)
  {
    ASSERT_TRUE(index.Remove(records[i].Key, HashOf(records[i].Key)));
    present[i] = false;
  }
  ExpectExact(index, records, present);
  index.Clear();
  EXPECT_EQ(index.Count(), 0u);
  ExpectExact(index, records, std::vector<bool>(records.size(), false));
}

// Keys chosen to share one home bucket at every size up to 65536 slots, as a
// peer that knows the hash would choose them, spread out under another
// secret; and a secret is a pure function of its seed.
TEST(FlowIndex, KeysAimedAtOneBucketUnderOneSecretSpreadUnderAnother)
{
  constexpr uint64_t HomeBits = 0xFFF8;
  const TFlowHashSeed other = MakeFlowHashSeed(0x0DDBA11);
  const uint64_t home = HashOf(NumberedKey(0)) & HomeBits;
  const std::deque<TPacketFlow> aimed = RecordsWhere(64, [&](uint64_t H) { return (H & HomeBits) == home; });
  std::set<uint64_t> homesHere, homesThere;
  for (const TPacketFlow& r : aimed)
  {
    homesHere.insert(HashOf(r.Key) & HomeBits);
    homesThere.insert(HashFlowKey(r.Key, other) & HomeBits);
  }
  EXPECT_EQ(homesHere.size(), 1u);
  EXPECT_GE(homesThere.size(), 60u);

  const TFlowHashSeed again = MakeFlowHashSeed(0x5EED);
  EXPECT_EQ(std::memcmp(&again, &Seed, sizeof Seed), 0);
  EXPECT_NE(std::memcmp(&other, &Seed, sizeof Seed), 0);
  for (const TFlowHashSeed* s : {&Seed, &other})
    EXPECT_EQ(s->Words[5] & 1, 1u);
}

// Growth rehashes under the index's own secret: what it held before it still
// finds after.
TEST(FlowIndex, GrowthUnderAnotherSecretKeepsEveryFlow)
{
  const TFlowHashSeed other = MakeFlowHashSeed(7);
  std::deque<TPacketFlow> records = RecordsWhere(1000, [](uint64_t) { return true; });
  TFlowIndex index(other);
  for (TPacketFlow& r : records)
    index.Insert(&r, index.Hash(r.Key));
  for (TPacketFlow& r : records)
  {
    const uint32_t slot = index.Find(r.Key, HashFlowKey(r.Key, other));
    ASSERT_NE(slot, TFlowIndex::NotFound);
    EXPECT_EQ(index.At(slot), &r);
  }
}

} // namespace
} // namespace corvalin
