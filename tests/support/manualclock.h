// The one clock of the tests: time moves only when a test advances or sets
// it or sleeps on it. Milliseconds and the tick count read the same time; the
// counter runs at a settable rate; sleeps advance time and are recorded;
// waits for a queue are the queue's own (a test that drives a waiting thread
// overrides WaitForData).
// Time may be read from the thread under test; Sleep and the settings belong
// to one thread.
#pragma once

#include "foundation/monotonicclock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvalin
{

class TManualClock : public TClockSource
{
public:
  // The clock starts at StartMs milliseconds.
  explicit TManualClock(int64_t StartMs = 0) { Set(StartMs); }

  // Counter ticks per millisecond from now on.
  uint64_t TicksPerMs = 3000;
  // Time that every counter read costs, so that spinning loops end.
  uint64_t MicrosecondsPerRead = 1;
  mutable std::vector<uint32_t> Sleeps;
  // Runs after each recorded sleep.
  std::function<void()> OnSleep;

  uint64_t ReadCounter() const override
  {
    const uint64_t Counter = FMilliTicks.load() / 1000;
    AdvanceMicroseconds(MicrosecondsPerRead);
    return Counter;
  }
  int64_t Milliseconds() const override { return static_cast<int64_t>(FMicroseconds.load() / 1000); }
  int64_t TickCount() const override { return Milliseconds(); }
  void Sleep(uint32_t Ms) const override
  {
    Sleeps.push_back(Ms);
    AdvanceMicroseconds(uint64_t{Ms} * 1000);
    if (OnSleep)
      OnSleep();
  }

  void Advance(int64_t Ms) const { AdvanceMicroseconds(static_cast<uint64_t>(Ms) * 1000); }
  // Puts the time at Ms, forwards or back, for tests that name instants
  // rather than steps; the counter does not follow.
  void Set(int64_t Ms) const { FMicroseconds = static_cast<uint64_t>(Ms) * 1000; }
  void AdvanceMicroseconds(uint64_t Microseconds) const
  {
    FMicroseconds += Microseconds;
    FMilliTicks += Microseconds * TicksPerMs;
  }
  // Microseconds since the clock was made.
  uint64_t Now() const { return FMicroseconds.load(); }

private:
  mutable std::atomic<uint64_t> FMicroseconds{0};
  mutable std::atomic<uint64_t> FMilliTicks{0}; // counter × 1000
};

} // namespace corvalin
