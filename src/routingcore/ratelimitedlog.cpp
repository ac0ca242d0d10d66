#include "routingcore/ratelimitedlog.h"

#include "foundation/log.h"

#include <utility>

namespace corvalin
{

TRateLimitedLog::TRateLimitedLog(std::string Name, const TClockSource& Clock, int32_t LinesPerSecond)
    : FName(std::move(Name)), FClock(Clock), FLinesPerSecond(LinesPerSecond)
{
}

bool TRateLimitedLog::Allow()
{
  const int64_t now = FClock.Milliseconds();
  if (FWindowStart == INT64_MIN || now - FWindowStart >= 1000 || now < FWindowStart)
  {
    if (FSuppressedInWindow > 0)
      LogFmt(lsWarning, FName, ": ", FSuppressedInWindow, " similar lines were suppressed");
    FWindowStart = now;
    FLinesInWindow = 0;
    FSuppressedInWindow = 0;
  }
  if (FLinesInWindow < FLinesPerSecond)
  {
    ++FLinesInWindow;
    return true;
  }
  ++FSuppressedInWindow;
  ++FSuppressedTotal;
  return false;
}

} // namespace corvalin
