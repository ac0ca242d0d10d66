#include "foundation/loggingthread.h"

#include "foundation/datetime.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadpriority.h"

#include <pthread.h>

#include <string>

namespace corvalin
{

TLoggingThread::TLoggingThread(TEntryHandler Handler, TIdleHook Idle)
    : TVThread("TLoggingThread"), FHandler(std::move(Handler)), FIdle(std::move(Idle)),
      FPool(sizeof(TLogEntry), PoolItemsPerChunk, PoolLowWater, PoolHighWater), FQueue(QueueCapacity)
{
  FPool.SetName("Log entries");
}

TLoggingThread::~TLoggingThread()
{
  Stop();
}

void TLoggingThread::Stop()
{
  Terminate();
  FQueue.Event().SetEvent(); // cut the current wait short
  WaitFor();
}

TLogEntry* TLoggingThread::TakeEntry()
{
  // A message logged by the logging thread itself (from a listener, say)
  // must not wait for the refill that only this thread does.
  if (!Suspended() && pthread_equal(Handle(), pthread_self()))
  {
    FPool.Upkeep();
    return static_cast<TLogEntry*>(FPool.FreeQueue().Pop());
  }
  return static_cast<TLogEntry*>(FPool.Alloc());
}

void TLoggingThread::Post(TLogSeverity Severity, std::string_view Message)
{
  TLogEntry* Entry = TakeEntry();
  if (!Entry)
  {
    FLost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Queue(Entry, Severity, Message);
}

bool TLoggingThread::TryPost(TLogSeverity Severity, std::string_view Message)
{
  auto* Entry = static_cast<TLogEntry*>(FPool.FreeQueue().Pop());
  if (!Entry)
  {
    FLost.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Queue(Entry, Severity, Message);
  return true;
}

void TLoggingThread::Queue(TLogEntry* Entry, TLogSeverity Severity, std::string_view Message)
{
  Entry->SequenceNumber = 0;
  Entry->PostedUnixMs = ReadWallClockUnixMs();
  Entry->TimeStamp = 0;
  Entry->UTCOffset = 0;
  Entry->Severity = Severity;
  Entry->SetMessage(Message);
  FQueue.Push(Entry);
  FPosted.fetch_add(1, std::memory_order_release);
}

void TLoggingThread::ReleaseEntry(TLogEntry* Entry)
{
  if (Entry)
    FPool.FreeQueue().Push(Entry);
}

bool TLoggingThread::WaitUntilHandled(uint32_t TimeoutMs)
{
  if (!Suspended() && pthread_equal(Handle(), pthread_self()))
    return false;
  const uint64_t Target = FPosted.load(std::memory_order_acquire);
  const int64_t Deadline = GetMonotonicMilliseconds() + TimeoutMs;
  while (FHandled.load(std::memory_order_acquire) < Target)
  {
    if (Finished() || GetMonotonicMilliseconds() >= Deadline)
      return false;
    SleepMilliseconds(1);
  }
  return true;
}

void TLoggingThread::ReportLostLines()
{
  const uint64_t Lost = FLost.load(std::memory_order_relaxed);
  if (Lost == FLostReported)
    return;
  const uint64_t Count = Lost - FLostReported;
  FLostReported = Lost;
  // Its own entry comes from the refilled pool: this thread does not wait.
  Post(lsWarning, std::to_string(Count) + (Count == 1 ? " log line was" : " log lines were") +
                      " lost: no log entry was free");
}

void TLoggingThread::Execute()
{
  // Every reader of the log waits for this thread: the log file's, the live
  // windows' feed, syslog. With windows open it shares its CPU with their
  // request threads, which write a copy of every line each; at their level
  // it would get the less of the CPU the more windows are open.
  RaiseCallingThreadPriority(NiceSteps);
  SetStarted();
  while (!Terminated())
  {
    try
    {
      // Pop, else one wait of up to PopTimeout ms; unlike PopWait, a wake-up
      // without data returns at once, so Terminate is seen without delay.
      auto* Entry = static_cast<TLogEntry*>(FQueue.Pop());
      if (!Entry && FQueue.WaitForData(PopTimeout))
        Entry = static_cast<TLogEntry*>(FQueue.Pop());
      // The entries already queued are handled together, so that the idle
      // hook writes what they gathered at once (the console's lines in one
      // call); the bound keeps the hook's interval flushes coming in a flood.
      for (int32_t Taken = 1; Entry; ++Taken)
      {
        struct TCountHandled
        {
          std::atomic<uint64_t>& Handled;
          ~TCountHandled() { Handled.fetch_add(1, std::memory_order_release); }
        } Count{FHandled};
        FHandler(Entry);
        FPool.Upkeep();
        Entry = Taken < BatchLimit ? static_cast<TLogEntry*>(FQueue.Pop()) : nullptr;
      }
      ReportLostLines();
      FIdle();
    }
    catch (...)
    {
      // One bad entry or flush must not end the log.
    }
  }
}

} // namespace corvalin
