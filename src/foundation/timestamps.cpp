/*
 * Measures how many counter ticks pass per millisecond and publishes the rate in an atomic. The
 * tune thread divides counter steps by clock steps, smooths the result and stores it, while
 * readers that meet 0 poll until a rate appears. TuneThreadLock serialises start and stop, so at
 * most one thread is held in TuneThread.
 */
#include "foundation/timestamps.h"

#include <memory>
#include <mutex>

namespace corvalin
{

std::atomic<uint64_t> TSCTicksPerMs{1};

uint64_t WaitForTSCTicksPerMs()
{
  uint64_t Rate;
  while ((Rate = TSCTicksPerMs.load(std::memory_order_relaxed)) == 0)
    SleepMilliseconds(10);
  return Rate;
}

uint64_t NextTSCTicksPerMs(uint64_t Current, uint64_t CounterDelta, int64_t MsDelta)
{
  const uint64_t Elapsed = MsDelta > 0 ? static_cast<uint64_t>(MsDelta) : 1;
  const uint64_t Rate = CounterDelta / Elapsed;
  // With Current 3000 and 31000 ticks in 10 ms, Rate is 3100 and the result (3100 + 27000) / 10 =
  // 3010.
  const uint64_t Next = Current == 0 ? Rate : (Rate + 9 * Current) / 10;
  return Next != 0 ? Next : 1;
}

TTimestampsTuneThread::TTimestampsTuneThread(std::atomic<uint64_t>& Target, const TClockSource& Source)
    : TVThread("TTimestampsTuneThread"), FTarget(Target), FSource(Source)
{
}

TTimestampsTuneThread::~TTimestampsTuneThread()
{
  // Joined here because Execute uses FTarget and FSource, which must outlive it.
  Terminate();
  WaitFor();
}

void TTimestampsTuneThread::Execute()
{
  SetStarted();
  FTarget.store(0, std::memory_order_relaxed);
  int64_t LastTick = FSource.TickCount();
  uint64_t LastCounter = FSource.ReadCounter();
  FSource.Sleep(5);
  uint32_t Step = 10;
  // Measures before it looks at Terminated, so that a thread stopped at once
  // still leaves a rate behind instead of the 0 every reader waits on.
  for (;;)
  {
    const int64_t Tick = FSource.TickCount();
    const uint64_t Counter = FSource.ReadCounter();
    FTarget.store(
        NextTSCTicksPerMs(FTarget.load(std::memory_order_relaxed), Counter - LastCounter, Tick - LastTick),
        std::memory_order_relaxed);
    if (Terminated())
      break;
    FSource.Sleep(Step);
    if (Step < 250)
      Step += 10;
    LastTick = Tick;
    LastCounter = Counter;
  }
}

namespace
{

std::mutex TuneThreadLock;
std::unique_ptr<TTimestampsTuneThread> TuneThread;

} // namespace

void StartTimestampsTuneThread()
{
  std::lock_guard Guard(TuneThreadLock);
  if (TuneThread)
    return;
  // Must come before the thread is created, or it could overwrite the 0 or the rate that Execute
  // stores.
  TSCTicksPerMs.store(1, std::memory_order_relaxed);
  TuneThread = TVThread::CreateRunning<TTimestampsTuneThread>();
  SleepMilliseconds(10);
}

void StopTimestampsTuneThread()
{
  std::lock_guard Guard(TuneThreadLock);
  TuneThread.reset();
}

} // namespace corvalin
