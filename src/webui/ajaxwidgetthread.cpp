/*
 * Background workers push text lines and progress fragments through the message bus until their
 * work ends, a push fails or Terminate is called. Execute runs the job on the worker's own thread
 * and returns early once a push or Pause reports false. The owning set starts, counts, replaces
 * and stops workers; its list, stop flag and refusal count are shared under FLock. Ended workers
 * stay listed until the next Start collects them or StopAll takes the list.
 */
#include "webui/ajaxwidgetthread.h"

#include "foundation/log.h"
#include "webui/ajaxpush.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

// How often a pausing worker looks at its Terminate flag.
constexpr uint32_t PauseStepMs = 100;

} // namespace

TAJAXWidgetThread::TAJAXWidgetThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                                     const TClockSource& Clock, std::string ClassName)
    : TVThread(std::move(ClassName)), FBus(Bus), FInstanceName(std::move(InstanceName)), FClock(Clock)
{
}

TAJAXWidgetThread::~TAJAXWidgetThread()
{
  // The join has to happen here because Execute uses FInstanceName, which is destroyed right after
  // this body. A derived class whose Execute uses members of its own must stop and join in its own
  // destructor, since those are gone before this one runs.
  Terminate();
  WaitFor();
}

bool TAJAXWidgetThread::PushText(const std::string& Text)
{
  return PushOutputText(FBus, FInstanceName, Text);
}

bool TAJAXWidgetThread::PushLine(const std::string& Text, bool Close)
{
  return PushOutputLine(FBus, FInstanceName, Text, Close);
}

bool TAJAXWidgetThread::PushProgress(int32_t Value, const std::string& Text, bool Close)
{
  return PushFragment(FBus, FInstanceName, ProgressFragment(Value, Text), Close);
}

bool TAJAXWidgetThread::Pause(uint32_t Ms)
{
  // Pause(250) sleeps 100, 100 and 50 ms, so Terminate is noticed after about one step. Step never
  // exceeds Ms, which keeps the unsigned subtraction from wrapping.
  while (Ms > 0 && !Terminated())
  {
    const uint32_t Step = std::min(Ms, PauseStepMs);
    FClock.Sleep(Step);
    Ms -= Step;
  }
  return !Terminated();
}

void TAJAXWidgetThread::Execute()
{
  SetStarted();
  try
  {
    Demonstrate();
  }
  catch (const std::exception&)
  {
    PushLine("Internal error.", true);
  }
}

void TAJAXWidgetThread::Demonstrate()
{
  for (int32_t I = 0; I < 10; ++I)
  {
    if (!PushLine("wurst " + std::to_string(I)) || !Pause(1000))
      return;
  }
  for (int32_t I = 0; I < 50; ++I)
  {
    // The last step, I = 49, pushes 98; the 100 comes from the push after the loop.
    if (!Pause(100) || !PushText(".") || !PushProgress(2 * I, "blabla" + std::to_string(I)))
      return;
  }
  PushProgress(100, "DONE!");
  PushLine("ende", true);
}

TAjaxWidgetThreads::~TAjaxWidgetThreads()
{
  StopAll();
}

bool TAjaxWidgetThreads::Start(const std::string& SessionID, std::unique_ptr<TAJAXWidgetThread> Thread)
{
  TLockGuard Guard(FLock);
  // Ended workers must go before FEntries.size() is compared with MaxTotal. RunningFor and
  // RunningShells take FLock again on this thread, so the lock has to be re-entrant.
  Collect();
  const bool Shell = Thread->IsShell();
  const bool Allowed = !FStopping && static_cast<int32_t>(FEntries.size()) < MaxTotal &&
                       RunningFor(SessionID) < MaxPerSession && (!Shell || RunningShells() < MaxShells);
  if (!Allowed || !Thread->Start())
  {
    ++FRefused;
    if (!FStopping)
      LogFmt(lsWarning, "[WEB] Tool worker for ", Thread->InstanceName(),
             " refused: ", Allowed ? "no thread" : "too many running");
    return false;
  }
  // One run per tool panel: a new start on the same instance (the form sent
  // again) ends the run before it, which would otherwise push beside it.
  for (TEntry& Entry : FEntries)
    if (Entry.Thread->InstanceName() == Thread->InstanceName() && !Entry.Thread->Finished())
      Entry.Thread->Terminate();
  FEntries.push_back({SessionID, std::move(Thread)});
  return true;
}

void TAjaxWidgetThreads::StopAll()
{
  std::vector<TEntry> Entries;
  {
    // Flag and swap share one lock, so no Start can add a worker that this call misses. The
    // waiting below happens without FLock, leaving the counters callable meanwhile.
    TLockGuard Guard(FLock);
    FStopping = true;
    Entries.swap(FEntries);
  }
  // All are told first, so their ends overlap instead of adding up.
  for (TEntry& Entry : Entries)
    Entry.Thread->Terminate();
  for (TEntry& Entry : Entries)
    Entry.Thread->WaitFor();
}

void TAjaxWidgetThreads::Collect()
{
  std::erase_if(FEntries,
                [](TEntry& Entry)
                {
                  if (!Entry.Thread->Finished())
                    return false;
                  Entry.Thread->WaitFor();
                  return true;
                });
}

int32_t TAjaxWidgetThreads::Running() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& E) { return !E.Thread->Finished(); }));
}

int32_t TAjaxWidgetThreads::RunningFor(const std::string& SessionID) const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(std::count_if(FEntries.begin(), FEntries.end(),
                                            [&](const TEntry& E)
                                            { return E.SessionID == SessionID && !E.Thread->Finished(); }));
}

int32_t TAjaxWidgetThreads::RunningShells() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(std::count_if(FEntries.begin(), FEntries.end(),
                                            [](const TEntry& E)
                                            { return E.Thread->IsShell() && !E.Thread->Finished(); }));
}

uint64_t TAjaxWidgetThreads::Refused() const
{
  TLockGuard Guard(FLock);
  return FRefused;
}

} // namespace corvalin
