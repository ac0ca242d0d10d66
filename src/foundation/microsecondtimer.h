// Microsecond timing and pacing for the diagnostic tools (download tests):
// the time-stamp counter, calibrated against the monotonic clock at most once
// per 100 ms while the timer is in use.
#pragma once

#include <cstdint>

#include "foundation/monotonicclock.h"

namespace corvalin
{

// Belongs to one thread.
class TMicrosecondTimer
{
public:
  // Takes 50 ms: calibrates over a first sleep.
  explicit TMicrosecondTimer(const TClockSource& Source = TClockSource::Real());

  void Restart();
  // 0 while the counter runs below 1000 ticks per ms.
  uint64_t GetElapsedMicroseconds() const;
  // Sleeps the bulk of long delays, then spins for the exact rest.
  void DelayMicroseconds(uint64_t Microseconds);

  uint64_t CyclesPerMs() const { return FCyclesPerMs; }

private:
  void Calibrate();

  const TClockSource& FSource;
  uint64_t FStartTSC;
  int64_t FStartMs;
  uint64_t FCyclesPerMs = 0;
  uint64_t FCalibrationTSC;
  int64_t FCalibrationMs;
};

} // namespace corvalin
