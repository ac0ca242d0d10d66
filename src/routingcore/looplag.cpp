#include "routingcore/looplag.h"

#include <algorithm>

namespace corvalin
{

TLoopLag::TLoopLag(const TClockSource& Clock) : FClock(Clock), FLastTick(Clock.Milliseconds()) {}

void TLoopLag::TickRan(int64_t Now)
{
  FPastMs += std::max<int64_t>(Now - FLastTick - TickIntervalMs, 0);
  FLastTick = Now;
}

int64_t TLoopLag::Ms() const
{
  return FPastMs + std::max<int64_t>(FClock.Milliseconds() - FLastTick - TickIntervalMs, 0);
}

uint32_t TLoopLag::SinceStamp(uint16_t Stamp, uint32_t AgeMs) const
{
  // Read as 16 bits like the probe's own stamp: the lag cannot exceed the
  // age, so a wrap past 65535 ms is no concern while the age is not.
  return std::min<uint32_t>(uint16_t(this->Stamp() - Stamp), AgeMs);
}

} // namespace corvalin
