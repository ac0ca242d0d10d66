#include "appliance/processactions.h"

#include "foundation/lockedvalue.h"
#include "foundation/logging.h"
#include "foundation/monotonicclock.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace corvalin
{

namespace
{

TLockedValue<TProcessActions>& Actions()
{
  static TLockedValue<TProcessActions> Current(SystemProcessActions());
  return Current;
}

// Held while the process log is flushed for a forced end or freed, so that
// neither uses a log the other is destroying.
std::mutex GLogLifetimeLock;

} // namespace

TProcessActions SystemProcessActions()
{
  TProcessActions System;
  System.Fork = [] { return ::fork(); };
  System.SetSid = [] { return ::setsid(); };
  System.ExitProcess = [](int Code) { ::_exit(Code); };
  System.Sleep = [](uint32_t Ms) { SleepMilliseconds(Ms); };
  return System;
}

TProcessActions SetProcessActions(TProcessActions Replacement)
{
  return Actions().Exchange(std::move(Replacement));
}

TProcessActions CurrentProcessActions()
{
  return Actions().Get();
}

namespace
{

void EndProcess(int Code, uint32_t LogWaitMs, uint32_t MinimumDelayMs)
{
  const TProcessActions Do = CurrentProcessActions();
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
  if (auto Sleep = CurrentProcessActions().Sleep)
    Sleep(Ms);
}

} // namespace corvalin
