/*
 * Draws a pause at the first MayConnect after data mode, then measures later calls against its
 * end.
 */
#include "tunnels/reconnectspread.h"

#include <algorithm>

namespace corvalin
{

void TReconnectSpread::InDataMode(uint32_t Now)
{
  if (FInDataMode)
    return;
  FInDataMode = true;
  FSessionStart = Now;
}

bool TReconnectSpread::MayConnect(uint32_t Now, const TRandomSource& Random)
{
  FJustEnded = FInDataMode;
  if (FInDataMode)
  {
    FInDataMode = false;
    const bool steady = Now - FSessionStart >= SteadySessionTicks;
    // Short connections in a row give windows of 20, 40, 80, 160 and then 300 ticks.
    FWindow = steady || FWindow == 0 ? FirstWindowTicks : std::min(FWindow * 2, LongestWindowTicks);
    FPause = Random.NextInRange(0, FWindow + 1);
    FNotBefore = Now + FPause;
  }
  // Ticks wrap after 13 years of uptime; the difference does not.
  return int32_t(Now - FNotBefore) >= 0;
}

} // namespace corvalin
