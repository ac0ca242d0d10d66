// Push and pop through the growable ring queues.
#include "foundation/ringqueues.h"
#include "foundation/uniquepointerqueue.h"

#include <benchmark/benchmark.h>

#include <deque>

namespace
{

using namespace corvalin;

// Steady state: a queue holding Depth elements, one push and one pop a round.
template <typename TQueue>
void PushPop(benchmark::State& state)
{
  TQueue q(64);
  uintptr_t n = 1;
  for (int64_t i = 0; i < state.range(0); ++i)
    q.Push(reinterpret_cast<void*>(n++));
  for (auto _ : state)
  {
    q.Push(reinterpret_cast<void*>(n++));
    benchmark::DoNotOptimize(q.Pop());
  }
}

void BM_PointerQueuePushPop(benchmark::State& state)
{
  PushPop<TPointerQueue>(state);
}
BENCHMARK(BM_PointerQueuePushPop)->Arg(0)->Arg(1000);

void BM_UniquePointerQueuePushPop(benchmark::State& state)
{
  PushPop<TUniquePointerQueue>(state);
}
BENCHMARK(BM_UniquePointerQueuePushPop)->Arg(0)->Arg(1000);

void BM_StdDequePushPop(benchmark::State& state)
{
  std::deque<void*> q;
  uintptr_t n = 1;
  for (int64_t i = 0; i < state.range(0); ++i)
    q.push_back(reinterpret_cast<void*>(n++));
  for (auto _ : state)
  {
    q.push_back(reinterpret_cast<void*>(n++));
    benchmark::DoNotOptimize(q.front());
    q.pop_front();
  }
}
BENCHMARK(BM_StdDequePushPop)->Arg(0)->Arg(1000);

// Fill from empty to N (growing the ring from 16 on) and drain again.
void BM_PointerQueueFillDrain(benchmark::State& state)
{
  for (auto _ : state)
  {
    TPointerQueue q(16);
    for (int64_t i = 1; i <= state.range(0); ++i)
      q.Push(reinterpret_cast<void*>(i));
    while (q.Pop() != nullptr)
    {
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PointerQueueFillDrain)->Arg(1000)->Arg(100000);

void BM_IntegerQueuePushPop(benchmark::State& state)
{
  TIntegerQueue q(256);
  int32_t v = 0;
  for (auto _ : state)
  {
    q.Push(v);
    q.Pop(v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_IntegerQueuePushPop);

} // namespace
