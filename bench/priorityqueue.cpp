// Filling a heap with N random keys and draining it, and re-ordering entries
// through their handles, against std::priority_queue over the same pointers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "foundation/priorityqueue.h"

using namespace corvalin;

namespace
{

// The fixed seed gives both queues the same keys in the same order for a given Count.
std::vector<uint32_t> RandomKeys(size_t Count)
{
  std::mt19937 Random(42);
  std::vector<uint32_t> Keys(Count);
  for (auto& Key : Keys)
    Key = Random();
  return Keys;
}

// Returns 1 when A has the smaller key, -1 when it has the larger and 0 for equal keys: 3 against
// 8 gives 1. Comparing twice avoids a subtraction, whose result for two uint32_t keys may not fit
// an int32_t.
int32_t SmallerFirst(void*, void* A, void* B)
{
  const uint32_t KA = *static_cast<uint32_t*>(A);
  const uint32_t KB = *static_cast<uint32_t*>(B);
  return static_cast<int32_t>(KA < KB) - static_cast<int32_t>(KA > KB);
}

// std::priority_queue keeps the greatest element on top, so the inverted comparison brings the
// smallest key there.
struct LargerKey
{
  bool operator()(const uint32_t* A, const uint32_t* B) const { return *A > *B; }
};

} // namespace

static void BM_PriorityQueue_PushPop(benchmark::State& State)
{
  auto Keys = RandomKeys(static_cast<size_t>(State.range(0)));
  TPriorityQueue Queue(SmallerFirst, nullptr);
  for (auto _ : State)
  {
    // The queue stores addresses of the elements in Keys. The loop variable must stay a reference,
    // and Keys must not be resized while entries are queued.
    for (auto& Key : Keys)
      Queue.Push(&Key);
    // A null result ends the drain. It can't be mistaken for an entry, since every pushed pointer
    // is the address of a key.
    while (void* Value = Queue.Pop())
      benchmark::DoNotOptimize(Value);
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_PriorityQueue_PushPop)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond);

static void BM_StdPriorityQueue_PushPop(benchmark::State& State)
{
  auto Keys = RandomKeys(static_cast<size_t>(State.range(0)));
  // Declared outside the loop, so the vector's capacity grown in the first round serves the later
  // ones.
  std::priority_queue<uint32_t*, std::vector<uint32_t*>, LargerKey> Queue;
  for (auto _ : State)
  {
    for (auto& Key : Keys)
      Queue.push(&Key);
    while (!Queue.empty())
    {
      benchmark::DoNotOptimize(Queue.top());
      Queue.pop();
    }
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_StdPriorityQueue_PushPop)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMicrosecond);

// What the handles are for: move one entry after its key changed (a reorder
// deadline that moved), with the heap holding N entries.
static void BM_PriorityQueue_UpdatePosition(benchmark::State& State)
{
  auto Keys = RandomKeys(static_cast<size_t>(State.range(0)));
  TPriorityQueue Queue(SmallerFirst, nullptr);
  // Nothing is popped in this benchmark, so the heap stays at N entries and the handles gathered
  // here serve the whole run.
  std::vector<TPriorityQueueNode*> Nodes;
  for (auto& Key : Keys)
    Nodes.push_back(Queue.Push(&Key));
  std::mt19937 Random(7);
  for (auto _ : State)
  {
    // Value points into Keys, so the write changes the key under the heap. UpdatePosition has to
    // follow before the heap is used again, as the entry may be out of order until then. Both
    // random draws are part of the timed work.
    TPriorityQueueNode* Node = Nodes[Random() % Nodes.size()];
    *static_cast<uint32_t*>(Node->Value) = Random();
    Queue.UpdatePosition(Node);
  }
}
BENCHMARK(BM_PriorityQueue_UpdatePosition)->RangeMultiplier(10)->Range(1000, 1000000);
