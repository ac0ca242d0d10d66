/*
 * Counts each refusal but writes a log line only when the interval allows one.
 */
#include "bonding/droplog.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <utility>

namespace corvalin
{

TDropLog::TDropLog(std::string Text, uint32_t IntervalTicks, TLogSeverity Severity)
    : FText(std::move(Text)), FIntervalTicks(IntervalTicks), FSeverity(Severity)
{
}

void TDropLog::Count(uint32_t NowTick)
{
  ++FTotal;
  ++FUnlogged;
  // The unsigned difference stays right when the tick counter wraps; FLogged lets the first
  // refusal through.
  if (FLogged && NowTick - FLastLogTick < FIntervalTicks)
    return;
  LogFmt(FSeverity, FText, " (", FUnlogged, " times)");
  FLogged = true;
  FLastLogTick = NowTick;
  FUnlogged = 0;
}

void TDropLog::Count()
{
  Count(TickCount100ms.load(std::memory_order_relaxed));
}

} // namespace corvalin
