// The daemon's own event: a condition variable with a flag, timed on the
// monotonic clock so that wall-clock changes never stretch or cut a wait.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

enum TEventWaitResult : int32_t
{
  wrSignaled = 0,
  wrTimeout = 1,
  wrAbandoned = 2, // the event is being destroyed
  wrError = 3,
};

// A WaitFor timeout without limit.
constexpr uint32_t InfiniteTimeout = 0xFFFFFFFF;

class TEventObject
{
public:
  // ManualReset: once set, the event stays signalled for every later wait
  // until ResetEvent; otherwise each successful wait consumes the signal.
  // The process stops when the platform cannot create the primitives.
  TEventObject(bool ManualReset, bool InitialState, const std::string& Name = "");
  // Wakes every waiter with wrAbandoned and returns once all have left.
  ~TEventObject();
  TEventObject(const TEventObject&) = delete;
  TEventObject& operator=(const TEventObject&) = delete;

  // Wakes all waiters (manual reset) or one (automatic reset).
  void SetEvent();
  void ResetEvent();
  // Timeout in milliseconds, InfiniteTimeout for none; 0 only looks, it
  // never sleeps. An automatic-reset event is cleared on the way out, also
  // after a time-out.
  TEventWaitResult WaitFor(uint32_t Timeout);

  // The OS error of the last wait that ended with wrError.
  int32_t LastError() const { return FLastError.load(std::memory_order_relaxed); }
  int32_t WaiterCount() const { return FWaiterCount.load(std::memory_order_relaxed); }
  bool ManualReset() const { return FManualReset; }
  const std::string& Name() const { return FName; }

private:
  pthread_condattr_t FConditionAttr;
  pthread_cond_t FCondition;
  pthread_mutex_t FMutex;
  std::atomic<int32_t> FWaiterCount{0}; // read by the destructor without the mutex
  std::atomic<int32_t> FLastError{0};
  bool FSignalled;          // under FMutex
  bool FDestroying = false; // under FMutex
  const bool FManualReset;
  const std::string FName;
};

} // namespace corvalin
