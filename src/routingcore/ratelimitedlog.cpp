/*
 * Admits up to a set number of lines per window and only tallies the rest. No timer closes a
 * window: Allow or Flush finds that it has ended and calls OpenWindow, which reports the tally and
 * starts afresh.
 */
#include "routingcore/ratelimitedlog.h"

#include <utility>

namespace corvalin
{

TRateLimitedLog::TRateLimitedLog(std::string Reason, const TClockSource& Clock, int32_t LinesPerWindow,
                                 int32_t WindowMs, TLogSeverity Severity)
    : FReason(std::move(Reason)), FClock(Clock), FLinesPerWindow(LinesPerWindow),
      FWindowMs(WindowMs < 1 ? 1 : WindowMs), FSeverity(Severity)
{
}

void TRateLimitedLog::OpenWindow(int64_t Now)
{
  // Has to precede the resets below, which clear the count it prints. The summary takes none of
  // the new window's lines.
  if (FSuppressedInWindow > 0)
    Write(FormatLogPieces(FReason, ": ", FSuppressedInWindow, " similar lines were suppressed"));
  FWindowStart = Now;
  FStarted = true;
  FLinesInWindow = 0;
  FSuppressedInWindow = 0;
}

bool TRateLimitedLog::Allow()
{
  ++FTotal;
  const int64_t now = FClock.Milliseconds();
  // A clock that went back opens a window as well.
  if (!FStarted || now - FWindowStart >= FWindowMs || now < FWindowStart)
    OpenWindow(now);
  // With the default limit of 10, 25 events in one window give 10 lines and a tally of 15.
  if (FLinesInWindow < FLinesPerWindow)
  {
    ++FLinesInWindow;
    return true;
  }
  ++FSuppressedInWindow;
  ++FSuppressedTotal;
  return false;
}

void TRateLimitedLog::Flush()
{
  const int64_t now = FClock.Milliseconds();
  if (FSuppressedInWindow > 0 && (now - FWindowStart >= FWindowMs || now < FWindowStart))
    OpenWindow(now);
}

void TRateLimitedLog::Write(TLogSeverity Severity, std::string_view Line)
{
  if (!TryLog(Severity, Line))
    ++FLost;
}

} // namespace corvalin
