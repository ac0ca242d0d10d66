// A manual clock for a tasklet manager whose main loop runs on its own
// thread: the test sets the time, the loop's waits are short real slices.
#pragma once

#include "foundation/threadqueues.h"
#include "tests/support/manualclock.h"

#include <chrono>
#include <thread>

namespace corvalin::test
{

class TTaskletSetClock : public TManualClock
{
public:
  bool WaitForData(TCustomLockedThreadPointerQueue& Queue, uint32_t) const override
  {
    if (Queue.GetCount() == 0)
      Queue.WaitForData(10);
    return Queue.GetCount() > 0;
  }
};

// True once Done holds, false after a generous real time.
template <typename TCondition>
bool WaitUntil(TCondition Done)
{
  for (int I = 0; I < 500 && !Done(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Done();
}

} // namespace corvalin::test
