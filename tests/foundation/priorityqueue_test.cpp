/*
 * Tests a heap of untyped pointers ordered by a comparison callback. The fixture owns the items;
 * the queue stores their addresses, and Push returns a node that serves as the handle for Remove
 * and UpdatePosition while the entry is queued. Whoever changes a queued item's key must call
 * UpdatePosition afterwards, as the heap does not notice the write. Small fixed cases come first,
 * then node memory in a shared cache, and last a long random run against a plain list.
 */
#include "foundation/priorityqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Tag takes no part in the comparison, so it shows which of several entries with equal keys came
// out.
struct TItem
{
  int Key;
  char Tag;
};

// Smaller keys nearer the top.
int32_t SmallerFirst(void*, void* A, void* B)
{
  // A positive result puts A nearer the top: keys 1 and 3 give 1, keys 3 and 1 give -1. Comparing
  // instead of subtracting cannot overflow.
  const int KA = static_cast<TItem*>(A)->Key;
  const int KB = static_cast<TItem*>(B)->Key;
  return KA < KB ? 1 : (KA > KB ? -1 : 0);
}

// Owns the items so their addresses stay put.
class PriorityQueueTest : public ::testing::Test
{
protected:
  TItem* Item(int Key, char Tag = ' ')
  {
    Items.push_back({Key, Tag});
    return &Items.back();
  }

  // Pop returns null on an empty queue, which ends the loop, so the queue is empty afterwards.
  std::string PopAll(TPriorityQueue& Queue)
  {
    std::string Order;
    while (void* Value = Queue.Pop())
      Order += static_cast<TItem*>(Value)->Tag;
    return Order;
  }

  // A deque keeps references to its elements valid on push_back; a vector could move them and
  // leave the queue with dangling pointers.
  std::deque<TItem> Items;
  // Declared after Items and so destroyed before them: the queue never outlives what it points to.
  TPriorityQueue Queue{SmallerFirst, nullptr};
};

TEST_F(PriorityQueueTest, PopsInOrderThenNone)
{
  for (int Key : {5, 1, 3})
    Queue.Push(Item(Key));
  EXPECT_EQ(Queue.Count(), 3);
  EXPECT_EQ(static_cast<TItem*>(Queue.PeekValue())->Key, 1);
  for (int Key : {1, 3, 5})
    EXPECT_EQ(static_cast<TItem*>(Queue.Pop())->Key, Key);
  EXPECT_EQ(Queue.Pop(), nullptr);
  EXPECT_EQ(Queue.PeekValue(), nullptr);
  EXPECT_EQ(Queue.Count(), 0);
}

// Equal keys do not in general leave in the order of their pushes; the last row gives "acb".
// Callers must not rely on first in, first out.
TEST_F(PriorityQueueTest, TiesFollowTheHeapRules)
{
  struct Case
  {
    const char* Name;
    std::vector<std::pair<int, char>> Pushes;
    const char* PopOrder;
  };
  const Case Cases[] = {
      // A pushed value never passes an equal one on its way up.
      {"equal pushes keep their order", {{1, 'a'}, {1, 'b'}}, "ab"},
      // After the first pop 9d moves to the top; of the equal children the left
      // one (5b) rises.
      {"left child wins a tie", {{0, 'a'}, {5, 'b'}, {5, 'c'}, {9, 'd'}}, "abcd"},
      // After the first pop 2c moves to the top and stays above the equal 2b.
      {"an entry stops above an equal child", {{1, 'a'}, {2, 'b'}, {2, 'c'}}, "acb"},
  };
  for (const Case& C : Cases)
  {
    TPriorityQueue Heap(SmallerFirst, nullptr);
    for (auto [Key, Tag] : C.Pushes)
      Heap.Push(Item(Key, Tag));
    EXPECT_EQ(PopAll(Heap), C.PopOrder) << C.Name;
  }
}

TEST_F(PriorityQueueTest, RemovingTheTopIsAPop)
{
  // Key 1 is pushed second and rises above 4, so the node must remain a valid handle while its
  // place in the heap changes.
  TPriorityQueueNode* Top = nullptr;
  for (auto [Key, Tag] : std::vector<std::pair<int, char>>{{4, 'd'}, {1, 'a'}, {3, 'c'}, {2, 'b'}})
  {
    TPriorityQueueNode* Node = Queue.Push(Item(Key, Tag));
    if (Key == 1)
      Top = Node;
  }
  EXPECT_EQ(static_cast<TItem*>(Queue.Remove(Top))->Tag, 'a');
  EXPECT_EQ(Queue.Count(), 3);
  EXPECT_EQ(PopAll(Queue), "bcd");
}

TEST_F(PriorityQueueTest, RemovingTheLastEntryMovesNothing)
{
  std::vector<TPriorityQueueNode*> Nodes;
  for (int Key : {1, 2, 3, 4, 5, 6})
    Nodes.push_back(Queue.Push(Item(Key)));
  // The last slot is found through HeapIndex, which counts from 0: with six entries it is 5. Push
  // order alone would not tell in general which entry lies there.
  TPriorityQueueNode* Last = *std::find_if(
      Nodes.begin(), Nodes.end(),
      [&](TPriorityQueueNode* N) { return N->HeapIndex == static_cast<uint32_t>(Queue.Count() - 1); });
  // Last is left out of both snapshots because its node must not be read after Remove; later only
  // its address is compared.
  std::vector<uint32_t> Before;
  for (TPriorityQueueNode* N : Nodes)
    if (N != Last)
      Before.push_back(N->HeapIndex);
  EXPECT_NE(Queue.Remove(Last), nullptr);
  std::vector<uint32_t> After;
  for (TPriorityQueueNode* N : Nodes)
    if (N != Last)
      After.push_back(N->HeapIndex);
  EXPECT_EQ(Before, After);
}

TEST_F(PriorityQueueTest, RemovingFromTheMiddleKeepsTheOrder)
{
  std::vector<TPriorityQueueNode*> Nodes;
  const std::string Tags = "abcdefghij";
  for (int I = 0; I < 10; ++I)
    Nodes.push_back(Queue.Push(Item(I, Tags[static_cast<size_t>(I)])));
  // Nodes[1] is used after Nodes[4] has gone, so removing one entry must leave the handles of the
  // others usable.
  EXPECT_EQ(static_cast<TItem*>(Queue.Remove(Nodes[4]))->Tag, 'e');
  EXPECT_EQ(static_cast<TItem*>(Queue.Remove(Nodes[1]))->Tag, 'b');
  EXPECT_EQ(PopAll(Queue), "acdfghij");
}

TEST_F(PriorityQueueTest, ForeignOrNullNodesAndValuesAreRefused)
{
  // Each heap holds one entry, so the foreign node's index would fit Queue as well; an index check
  // alone could not refuse it.
  TPriorityQueue Other(SmallerFirst, nullptr);
  TPriorityQueueNode* Foreign = Other.Push(Item(1));
  Queue.Push(Item(2));
  EXPECT_EQ(Queue.Remove(Foreign), nullptr);
  EXPECT_EQ(Queue.Remove(nullptr), nullptr);
  Queue.UpdatePosition(nullptr);
  EXPECT_EQ(Queue.Count(), 1);
  EXPECT_EQ(Other.Count(), 1);

  // A null value would end Pop loops and Clear early: never queued.
  EXPECT_EQ(Queue.Push(nullptr), nullptr);
  EXPECT_EQ(Queue.Count(), 1);
}

TEST_F(PriorityQueueTest, UpdatePositionMovesAnEntryBothWays)
{
  std::vector<TPriorityQueueNode*> Nodes;
  const std::string Tags = "abcdefgh";
  // Keys are 0, 10, up to 70 for the tags a to h.
  for (int I = 0; I < 8; ++I)
    Nodes.push_back(Queue.Push(Item(10 * I, Tags[static_cast<size_t>(I)])));

  auto* G = static_cast<TItem*>(Nodes[6]->Value);
  G->Key = -1;
  Queue.UpdatePosition(Nodes[6]);
  EXPECT_EQ(Queue.PeekValue(), G);

  auto* A = static_cast<TItem*>(Nodes[0]->Value);
  A->Key = 35;
  Queue.UpdatePosition(Nodes[0]);
  G->Key = 100;
  Queue.UpdatePosition(Nodes[6]);
  // With a at 35 and g at 100 the keys run b10, c20, d30, a35, e40, f50, h70, g100.
  EXPECT_EQ(PopAll(Queue), "bcdaefhg");
}

TEST_F(PriorityQueueTest, ClearAndDestructionGiveEveryNodeBack)
{
  // Declared before the heaps that use it, so it is destroyed after them.
  TPriorityQueueMemoryCacheManager Shared;
  EXPECT_EQ(Shared.CacheName(), "PriorityQueueNodeCache");
  {
    TPriorityQueue A(SmallerFirst, nullptr, &Shared);
    TPriorityQueue B(SmallerFirst, nullptr, &Shared);
    A.Push(Item(1));
    // Taken while A holds one node. Clear later returns 501 nodes of A to the pool, so more bytes
    // are free than now although B still holds 500.
    const uint64_t FreeWithOne = Shared.GetFreeBytes();
    for (int I = 0; I < 500; ++I)
    {
      A.Push(Item(I));
      B.Push(Item(I));
    }
    A.Clear();
    EXPECT_EQ(A.Count(), 0);
    EXPECT_EQ(A.Pop(), nullptr);
    EXPECT_GT(Shared.GetFreeBytes(), FreeWithOne);
  }
  // Both heaps gone: every block is free again, the pool itself lives on.
  const uint64_t AllFree = Shared.GetFreeBytes();
  TPriorityQueue C(SmallerFirst, nullptr, &Shared);
  C.Push(Item(1));
  // The push takes its node from the free bytes, and Clear must bring back the exact former
  // number; a lost node would show as a difference.
  EXPECT_LT(Shared.GetFreeBytes(), AllFree);
  C.Clear();
  EXPECT_EQ(Shared.GetFreeBytes(), AllFree);
}

// Random pushes, pops, removals and re-orderings against a plain list. The
// list keeps each node beside its item: a popped node is released and must
// not be read again.
TEST_F(PriorityQueueTest, MatchesAReferenceUnderRandomOperations)
{
  struct TEntry
  {
    TPriorityQueueNode* Node;
    TItem* Value;
  };
  // A fixed seed makes a failure repeatable.
  std::mt19937 Random(20240601);
  std::vector<TEntry> Live;
  // Must not be called with Live empty, since it dereferences the result of min_element.
  auto SmallestKey = [&]
  {
    return std::min_element(Live.begin(), Live.end(),
                            [](const TEntry& X, const TEntry& Y) { return X.Value->Key < Y.Value->Key; })
        ->Value->Key;
  };
  for (int Step = 0; Step < 20000; ++Step)
  {
    const unsigned Op = Random() % 4;
    // An empty list forces a push, so the branches below always have an entry to pop or pick and
    // the modulo by Live.size() never divides by zero.
    if (Op == 0 || Live.empty())
    {
      TItem* Value = Item(static_cast<int>(Random() % 1000));
      Live.push_back({Queue.Push(Value), Value});
    }
    else if (Op == 1)
    {
      const int Expected = SmallestKey();
      auto* Popped = static_cast<TItem*>(Queue.Pop());
      // Only keys are compared, as either of two equal entries may come out. The list entry is
      // then found by the item's address, not by its key.
      ASSERT_EQ(Popped->Key, Expected);
      Live.erase(std::find_if(Live.begin(), Live.end(), [&](const TEntry& E) { return E.Value == Popped; }));
    }
    else
    {
      const auto Pick = Live.begin() + static_cast<std::ptrdiff_t>(Random() % Live.size());
      if (Op == 2)
      {
        ASSERT_EQ(Queue.Remove(Pick->Node), Pick->Value);
        Live.erase(Pick);
      }
      else
      {
        // The new key may be smaller, larger or equal, so the entry can move up, down or not at
        // all.
        Pick->Value->Key = static_cast<int>(Random() % 1000);
        Queue.UpdatePosition(Pick->Node);
      }
    }
    ASSERT_EQ(Queue.Count(), static_cast<int32_t>(Live.size()));
    if (!Live.empty())
    {
      ASSERT_EQ(static_cast<TItem*>(Queue.PeekValue())->Key, SmallestKey());
    }
  }
}

} // namespace
} // namespace corvalin
