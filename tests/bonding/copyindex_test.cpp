#include "bonding/copyindex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>

namespace corvalin
{
namespace
{

// A distinct non-null value per key.
void* ValueOf(uint32_t Seq, uint32_t Slice)
{
  return reinterpret_cast<void*>((uintptr_t(Seq) << 8 | Slice) * 8 + 8);
}

TEST(CopyIndexTest, RefusesWhatItCannotKeep)
{
  TCopyIndex Index;
  EXPECT_EQ(Index.Find(1, 0), nullptr);
  EXPECT_EQ(Index.Remove(1, 0), nullptr);
  EXPECT_TRUE(Index.Insert(1, 0, ValueOf(1, 0)));
  EXPECT_FALSE(Index.Insert(1, 0, ValueOf(2, 0))) << "a key already kept";
  EXPECT_EQ(Index.Find(1, 0), ValueOf(1, 0));
  EXPECT_FALSE(Index.Insert(2, 0, nullptr));
  EXPECT_FALSE(Index.Insert(2, TCopyIndex::SliceLimit, ValueOf(2, 0)));
  EXPECT_EQ(Index.Find(1, TCopyIndex::SliceLimit), nullptr) << "a peer's slice number out of range";
  EXPECT_EQ(Index.Remove(1, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(Index.Count(), 1u);
  EXPECT_EQ(Index.Remove(1, 0), ValueOf(1, 0));
  EXPECT_EQ(Index.Remove(1, 0), nullptr);
  EXPECT_EQ(Index.Count(), 0u);
}

// A flow's keys as they come: a run of sequence numbers, each with the same
// slices, the table sized for it. They lie at home, and keys of the
// run's numbers that were never kept are not found.
TEST(CopyIndexTest, FlowRunLiesAtHome)
{
  struct TCase
  {
    const char* Name;
    uint32_t FirstSeq;
    uint32_t Slices;
  };
  const TCase Cases[] = {{"whole packets", 1, 1},
                         {"three slices", 1, 3},
                         {"sixteen slices", 1, 16},
                         {"numbers wrap", 0xFFFFFF00u, 2}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TCopyIndex Index;
    for (uint32_t I = 0; I < 1000; ++I)
      for (uint32_t S = 0; S < Case.Slices; ++S)
        ASSERT_TRUE(Index.Insert(Case.FirstSeq + I, S, ValueOf(Case.FirstSeq + I, S)));
    EXPECT_EQ(Index.Count(), 1000 * Case.Slices);
    EXPECT_EQ(Index.LongestProbe(), 0u);
    EXPECT_LE(Index.Capacity(), 4 * Index.Count());
    for (uint32_t I = 0; I < 1000; ++I)
    {
      EXPECT_EQ(Index.Find(Case.FirstSeq + I, Case.Slices), nullptr);
      EXPECT_EQ(Index.Find(Case.FirstSeq + I, Case.Slices - 1), ValueOf(Case.FirstSeq + I, Case.Slices - 1));
    }
    EXPECT_EQ(Index.Find(Case.FirstSeq + 1000, 0), nullptr);
    EXPECT_EQ(Index.Find(Case.FirstSeq - 1, 0), nullptr);
  }
}

// Against a plain map: a sliding window of keys with slices that widen the
// stride on the way, old stragglers left behind while the window runs past
// their slots, and removals in and out of order, also of keys never kept.
TEST(CopyIndexTest, AgreesWithMap)
{
  std::mt19937 Random(7);
  TCopyIndex Index;
  std::map<std::pair<uint32_t, uint32_t>, void*> Model;
  uint32_t Next = 0xFFFFF000u;
  uint32_t Oldest = Next;
  uint32_t MaxSlices = 1;
  for (int32_t Step = 0; Step < 200000; ++Step)
  {
    if (Step == 50000)
      MaxSlices = 4;
    if (Step == 100000)
      MaxSlices = 16;
    const uint32_t Action = Random() % 8;
    if (Action < 3 || Model.size() < 10)
    {
      const uint32_t Slices = 1 + Random() % MaxSlices;
      for (uint32_t S = 0; S < Slices; ++S)
      {
        const bool Inserted = Index.Insert(Next, S, ValueOf(Next, S));
        ASSERT_EQ(Inserted, Model.emplace(std::make_pair(Next, S), ValueOf(Next, S)).second);
      }
      ++Next;
    }
    else if (Action < 5)
    {
      // The oldest go, but now and then one stays behind for good.
      for (uint32_t S = 0; S < 16; ++S)
      {
        if (Random() % 500 == 0)
          continue;
        const auto It = Model.find({Oldest, S});
        void* Expected = It != Model.end() ? It->second : nullptr;
        if (It != Model.end())
          Model.erase(It);
        ASSERT_EQ(Index.Remove(Oldest, S), Expected);
      }
      if (Oldest != Next)
        ++Oldest;
    }
    else
    {
      const uint32_t Seq = Oldest - 20 + Random() % (Next - Oldest + 40);
      const uint32_t Slice = Random() % 20;
      const auto It = Model.find({Seq, Slice});
      void* Expected = It != Model.end() ? It->second : nullptr;
      if (Action == 5 && It != Model.end())
        Model.erase(It);
      ASSERT_EQ(Action == 5 ? Index.Remove(Seq, Slice) : Index.Find(Seq, Slice), Expected)
          << "step " << Step << " key " << Seq << "/" << Slice;
    }
    ASSERT_EQ(Index.Count(), Model.size());
  }
  for (const auto& [Key, Value] : Model)
    ASSERT_EQ(Index.Find(Key.first, Key.second), Value);
  EXPECT_EQ(Index.Stride(), 16u);
  Index.Clear();
  EXPECT_EQ(Index.Count(), 0u);
  for (const auto& [Key, Value] : Model)
    ASSERT_EQ(Index.Find(Key.first, Key.second), nullptr);
}

} // namespace
} // namespace corvalin
