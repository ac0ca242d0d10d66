/*
 * Implements an event as a flag guarded by a mutex, with a condition variable that wakes the
 * threads waiting for the flag. WaitFor tests the flag under the mutex before each sleep, so an
 * event set beforehand is not missed and a spurious wake-up does no harm. A waiter count ties
 * waits to destruction: WaitFor raises it under the mutex and lowers it as its last step, and the
 * destructor frees the primitives once it reads zero.
 */
#include "foundation/eventobject.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvalin
{

namespace
{

[[noreturn]] void Fatal(const char* What, int Error)
{
  std::fprintf(stderr, "TEventObject: %s failed (error %d)\n", What, Error);
  std::abort();
}

} // namespace

TEventObject::TEventObject(bool ManualReset, bool InitialState, const std::string& Name)
    : FSignalled(InitialState), FManualReset(ManualReset), FName(Name)
{
  if (int rc = pthread_condattr_init(&FConditionAttr))
    Fatal("pthread_condattr_init", rc);
  // WaitFor computes its deadline on CLOCK_MONOTONIC, so the condition must measure on that clock
  // too; its default is the realtime clock.
  if (int rc = pthread_condattr_setclock(&FConditionAttr, CLOCK_MONOTONIC))
    Fatal("pthread_condattr_setclock", rc);
  if (int rc = pthread_cond_init(&FCondition, &FConditionAttr))
    Fatal("pthread_cond_init", rc);

  pthread_mutexattr_t mutexAttr;
  bool recursive = pthread_mutexattr_init(&mutexAttr) == 0;
  if (recursive && pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_RECURSIVE) != 0)
  {
    pthread_mutexattr_destroy(&mutexAttr);
    recursive = false;
  }
  // When the recursive attribute cannot be set up, the mutex gets the default type instead of
  // stopping the process.
  int rc = pthread_mutex_init(&FMutex, recursive ? &mutexAttr : nullptr);
  if (recursive)
    pthread_mutexattr_destroy(&mutexAttr);
  if (rc != 0)
    Fatal("pthread_mutex_init", rc);
}

TEventObject::~TEventObject()
{
  pthread_mutex_lock(&FMutex);
  // Set under the mutex, so a waiter either sees it before sleeping or is already asleep when the
  // broadcast comes.
  FDestroying = true;
  pthread_cond_broadcast(&FCondition);
  pthread_mutex_unlock(&FMutex);
  while (FWaiterCount.load(std::memory_order_acquire) != 0)
    sched_yield();
  pthread_cond_destroy(&FCondition);
  pthread_condattr_destroy(&FConditionAttr);
  pthread_mutex_destroy(&FMutex);
}

void TEventObject::SetEvent()
{
  pthread_mutex_lock(&FMutex);
  FSignalled = true;
  if (FManualReset)
    pthread_cond_broadcast(&FCondition);
  else
    pthread_cond_signal(&FCondition);
  pthread_mutex_unlock(&FMutex);
}

void TEventObject::ResetEvent()
{
  pthread_mutex_lock(&FMutex);
  FSignalled = false;
  pthread_mutex_unlock(&FMutex);
}

TEventWaitResult TEventObject::WaitFor(uint32_t Timeout)
{
  pthread_mutex_lock(&FMutex);
  if (FDestroying)
  {
    pthread_mutex_unlock(&FMutex);
    return wrAbandoned;
  }
  FWaiterCount.fetch_add(1, std::memory_order_relaxed);

  int rc = 0;
  if (Timeout == InfiniteTimeout)
  {
    while (!FSignalled && !FDestroying && rc == 0)
      rc = pthread_cond_wait(&FCondition, &FMutex);
  }
  else if (Timeout == 0)
  {
    // A poll: a timed wait for a moment already past would still sleep
    // for the kernel's timer slack (about 50 us).
    if (!FSignalled && !FDestroying)
      rc = ETIMEDOUT;
  }
  else
  {
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
    {
      rc = errno;
    }
    else
    {
      // With 2500 ms at 0.7 s past a second, this adds 2 s and 500000000 ns; the sum of 1200000000
      // ns then carries into one more second and 200000000 ns.
      deadline.tv_sec += Timeout / 1000;
      deadline.tv_nsec += static_cast<long>(Timeout % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L)
      {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      while (!FSignalled && !FDestroying && rc == 0)
        rc = pthread_cond_timedwait(&FCondition, &FMutex, &deadline);
    }
  }

  // Read before the automatic reset clears it, and tested before rc, so an event set just as the
  // time ran out still counts as signalled.
  const bool signalled = FSignalled;
  if (!FManualReset)
    FSignalled = false;
  TEventWaitResult result;
  if (FDestroying)
    result = wrAbandoned;
  else if (signalled)
    result = wrSignaled;
  else if (rc == ETIMEDOUT)
    result = wrTimeout;
  else
  {
    result = wrError;
    FLastError.store(rc, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&FMutex);
  // Last touch of the object: the destructor may free it right after.
  FWaiterCount.fetch_sub(1, std::memory_order_release);
  return result;
}

} // namespace corvalin
