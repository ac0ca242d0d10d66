#include "appliance/processactions.h"

#include "foundation/hostactions.h"
#include "foundation/logging.h"
#include "foundation/monotonicclock.h"

#include <cstdio>
#include <mutex>

namespace corvalin
{

namespace
{

// Held while the process log is flushed for a forced end or freed, so that
// neither uses a log the other is destroying.
std::mutex GLogLifetimeLock;

void EndProcess(int Code, uint32_t LogWaitMs, uint32_t MinimumDelayMs)
{
  THostActions& Do = HostActions();
  const int64_t Start = GetMonotonicMilliseconds();
  std::lock_guard Guard(GLogLifetimeLock);
  if (TLogging* Logging = GetLogging())
    Logging->Flush(LogWaitMs);
  std::fflush(stdout);
  const int64_t Elapsed = GetMonotonicMilliseconds() - Start;
  if (Elapsed < MinimumDelayMs)
    Do.Sleep(static_cast<uint32_t>(MinimumDelayMs - Elapsed));
  Do.ExitProcess(Code);
}

} // namespace

void EndProcessNow(int Code, uint32_t LogWaitMs)
{
  EndProcess(Code, LogWaitMs, 0);
}

void EndProcessAfter(int Code, uint32_t DelayMs)
{
  EndProcess(Code, DelayMs, DelayMs);
}

void FreeProcessLog(std::unique_ptr<TLogging>& Logging, uint32_t FlushWaitMs)
{
  std::lock_guard Guard(GLogLifetimeLock);
  if (!Logging)
    return;
  Logging->Flush(FlushWaitMs);
  Logging.reset();
}

void PauseProcess(uint32_t Ms)
{
  HostActions().Sleep(Ms);
}

} // namespace corvalin
