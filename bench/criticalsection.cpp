// Lock cost: TFixedCriticalSection against a plain std::mutex, uncontended
// and re-entered, and contended across threads.
#include <benchmark/benchmark.h>

#include <mutex>

#include "foundation/fixedcriticalsection.h"

using namespace corvalin;

static void BM_FixedCriticalSection_AcquireRelease(benchmark::State& State)
{
  TFixedCriticalSection Lock;
  for (auto _ : State)
  {
    Lock.Acquire();
    // A compiler barrier: pending writes must be made before the release and cannot be carried
    // across it.
    benchmark::ClobberMemory();
    Lock.Release();
  }
}
BENCHMARK(BM_FixedCriticalSection_AcquireRelease);

static void BM_FixedCriticalSection_Reentered(benchmark::State& State)
{
  TFixedCriticalSection Lock;
  // The outer hold makes the Acquire in the loop a re-entry by the owning thread, and the inner
  // Release leaves the lock held. The Release after the loop balances this one.
  Lock.Acquire();
  for (auto _ : State)
  {
    Lock.Acquire();
    benchmark::ClobberMemory();
    Lock.Release();
  }
  Lock.Release();
}
BENCHMARK(BM_FixedCriticalSection_Reentered);

static void BM_FixedCriticalSection_TryAcquire(benchmark::State& State)
{
  TFixedCriticalSection Lock;
  for (auto _ : State)
  {
    if (Lock.TryAcquire())
      Lock.Release();
  }
}
BENCHMARK(BM_FixedCriticalSection_TryAcquire);

static void BM_StdMutex_LockUnlock(benchmark::State& State)
{
  std::mutex Lock;
  for (auto _ : State)
  {
    Lock.lock();
    benchmark::ClobberMemory();
    Lock.unlock();
  }
}
BENCHMARK(BM_StdMutex_LockUnlock);

// At namespace scope because the threads of one run execute the function together; a local lock
// would be private to each and never contended.
static TFixedCriticalSection SharedLock;
static long SharedCounter = 0;

static void BM_FixedCriticalSection_Contended(benchmark::State& State)
{
  for (auto _ : State)
  {
    TLockGuard Guard(SharedLock);
    // A plain long, so only the guard keeps the threads' increments from racing.
    ++SharedCounter;
  }
}
BENCHMARK(BM_FixedCriticalSection_Contended)->Threads(1)->Threads(2)->Threads(4);
