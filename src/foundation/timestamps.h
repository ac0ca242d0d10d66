// Elapsed milliseconds on the time-stamp counter: one counter read and a
// division instead of a system call, for timers read on every pass of the
// packet path. A tune thread keeps the counter's rate per millisecond.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

namespace corvalin
{

// Counter ticks per millisecond as last measured: 1 until the tune thread
// starts, 0 while its first measurement runs. Written by the tune thread only;
// relaxed, because it publishes nothing but itself.
extern std::atomic<uint64_t> TSCTicksPerMs;

// One per purpose, owned by one thread.
struct TTimestampAccumulator
{
  uint64_t LastTSC = 0;        // counter at the last whole-millisecond step
  uint64_t RemainderTicks = 0; // ticks below one millisecond carried over
  uint64_t TotalMs = 0;
};

inline void StartTimestampAccumulator(TTimestampAccumulator& Acc, uint64_t Counter)
{
  Acc.TotalMs = 0;
  Acc.LastTSC = Counter;
  Acc.RemainderTicks = 0;
}

inline void StartTimestampAccumulator(TTimestampAccumulator& Acc)
{
  StartTimestampAccumulator(Acc, ReadTimeStampCounter());
}

// The accumulator's arithmetic for a given counter value and rate (> 0).
// The counter only steps on whole milliseconds, so fractions are never lost
// however often it is read.
inline uint64_t AdvanceTimestampAccumulator(TTimestampAccumulator& Acc, bool Reset, uint64_t Counter,
                                            uint64_t TicksPerMs)
{
  if (Reset)
    Acc.TotalMs = 0;
  const uint64_t Ticks = Counter - Acc.LastTSC + Acc.RemainderTicks;
  if (Ticks >= TicksPerMs)
  {
    Acc.TotalMs += Ticks / TicksPerMs;
    Acc.RemainderTicks = Ticks % TicksPerMs;
    Acc.LastTSC = Counter;
  }
  return Acc.TotalMs;
}

// Waits in 10 ms steps while the first measurement of the rate runs.
uint64_t WaitForTSCTicksPerMs();

// Whole milliseconds counted by Acc; with Reset, only those since the
// previous read.
inline uint64_t GetElapsedTimestampMilliseconds(TTimestampAccumulator& Acc, bool Reset)
{
  const uint64_t Counter = ReadTimeStampCounter();
  uint64_t Rate = TSCTicksPerMs.load(std::memory_order_relaxed);
  if (Rate == 0) [[unlikely]]
    Rate = WaitForTSCTicksPerMs();
  return AdvanceTimestampAccumulator(Acc, Reset, Counter, Rate);
}

// The tune thread's averaging step: the first measurement is taken as it
// stands, later ones move the rate by a tenth. A zero elapsed time counts as
// 1 ms. Never 0, which would stall every accumulator.
uint64_t NextTSCTicksPerMs(uint64_t Current, uint64_t CounterDelta, int64_t MsDelta);

// Measures the counter against the tick count, first every 10 ms, pausing
// 10 ms longer each round up to 250 ms.
class TTimestampsTuneThread : public TVThread
{
public:
  explicit TTimestampsTuneThread(std::atomic<uint64_t>& Target = TSCTicksPerMs,
                                 const TClockSource& Source = TClockSource::Real());
  ~TTimestampsTuneThread() override;

protected:
  void Execute() override;

private:
  std::atomic<uint64_t>& FTarget;
  const TClockSource& FSource;
};

// Process start-up: sets the rate to 1, starts the tune thread and gives it
// 10 ms for its first measurement. Does nothing when it already runs.
void StartTimestampsTuneThread();
// Process end: terminates, joins and frees the tune thread.
void StopTimestampsTuneThread();

} // namespace corvalin
