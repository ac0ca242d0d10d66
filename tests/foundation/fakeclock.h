// A clock that moves only when told: microsecond time, a counter running at
// a settable rate, sleeps that advance time and are recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/monotonicclock.h"

namespace corvalin
{

class TFakeClock : public TClockSource
{
public:
  // Counter ticks per millisecond from now on.
  uint64_t TicksPerMs = 3000;
  // Fake time that every counter read costs, so spinning loops end.
  uint64_t MicrosecondsPerRead = 1;
  mutable std::vector<uint32_t> Sleeps;
  // Runs after each recorded sleep.
  std::function<void()> OnSleep;

  uint64_t ReadCounter() const override
  {
    const uint64_t Counter = FMilliTicks / 1000;
    Advance(MicrosecondsPerRead);
    return Counter;
  }
  int64_t Milliseconds() const override { return static_cast<int64_t>(FMicroseconds / 1000); }
  int64_t TickCount() const override { return Milliseconds(); }
  void Sleep(uint32_t Ms) const override
  {
    Sleeps.push_back(Ms);
    Advance(uint64_t{Ms} * 1000);
    if (OnSleep)
      OnSleep();
  }

  void Advance(uint64_t Microseconds) const
  {
    FMicroseconds += Microseconds;
    FMilliTicks += Microseconds * TicksPerMs;
  }
  uint64_t Now() const { return FMicroseconds; }

private:
  mutable uint64_t FMicroseconds = 0;
  mutable uint64_t FMilliTicks = 0; // counter × 1000
};

} // namespace corvalin
