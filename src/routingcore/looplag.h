// How far the routing core's own loop has fallen behind: a millisecond clock
// that runs only while the 100-ms tick is overdue. A starved or busy thread
// reads a probe's answer late and finds a late probe later still; the lag
// that passed between a probe's send and its answer is the hub's, not the
// channel's, and the latency shutdown allows for it. A loop on time keeps the
// clock still, so the rule is unchanged there. Routing core thread only.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>

namespace corvalin
{

class TLoopLag
{
public:
  static constexpr int64_t TickIntervalMs = 100;

  explicit TLoopLag(const TClockSource& Clock);

  // The loop's first tick, at Now: nothing before it is lag.
  void Start(int64_t Now) { FLastTick = Now; }
  // A tick ran at Now (the loop's clock millisecond of this pass).
  void TickRan(int64_t Now);
  // The lag clock: every past tick's lateness plus the current one's so far.
  int64_t Ms() const;
  // The lag between a probe's send, stamped with the low 16 bits of Ms, and
  // now; at most AgeMs, the probe's age, which it is part of.
  uint32_t SinceStamp(uint16_t Stamp, uint32_t AgeMs) const;
  uint16_t Stamp() const { return uint16_t(uint64_t(Ms()) & 0xFFFF); }

private:
  const TClockSource& FClock;
  int64_t FLastTick;
  int64_t FPastMs = 0;
};

} // namespace corvalin
