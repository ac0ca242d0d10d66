// Thread queues: uncontended push/pop, and the latency from a push on one
// thread to the pop on another (half a ping-pong round trip).
#include "foundation/threadqueues.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace
{

using namespace corvalin;

template <typename TQueue>
void BM_PushPop(benchmark::State& state)
{
  TQueue q(64);
  for (auto _ : state)
  {
    q.Push(&q);
    benchmark::DoNotOptimize(q.Pop());
  }
}
BENCHMARK_TEMPLATE(BM_PushPop, TLockedThreadPointerQueue);
BENCHMARK_TEMPLATE(BM_PushPop, TWaitableThreadPointerQueue);
BENCHMARK_TEMPLATE(BM_PushPop, TKernelWaitableThreadPointerQueue);

// The echo thread pops from one queue and pushes onto the other; each
// iteration is one round trip: the push-to-pop latency is half its time.
template <typename TQueue>
void BM_PingPong(benchmark::State& state)
{
  TQueue there(64), back(64);
  int stop = 0;
  std::thread echo(
      [&]
      {
        for (;;)
        {
          void* p = there.PopWait(InfiniteTimeout);
          back.Push(p);
          if (p == &stop)
            return;
        }
      });
  int token = 0;
  for (auto _ : state)
  {
    there.Push(&token);
    benchmark::DoNotOptimize(back.PopWait(InfiniteTimeout));
  }
  there.Push(&stop);
  back.PopWait(InfiniteTimeout);
  echo.join();
}
BENCHMARK_TEMPLATE(BM_PingPong, TWaitableThreadPointerQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, TKernelWaitableThreadPointerQueue)->UseRealTime();

} // namespace
