/*
 * Runs the supervision loop: each cycle checks the heartbeat ages, refreshes the health object and
 * steps the reboot road, then pauses and advances the tick. Other threads touch only the heartbeat
 * table, the time-out and the failure count, while the count of failures in a row belongs to the
 * cycle alone. Exceptions are caught per cycle, and too many in succession lead to a reboot
 * request.
 */
#include "monitoring/routerhealththread.h"

#include "foundation/log.h"
#include "monitoring/rebootroad.h"
#include "monitoring/routerhealth.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <exception>
#include <utility>
#include <vector>

namespace corvalin
{

namespace
{

constexpr const char* CycleCatchSite = "A6F8C2B3A5FEEEC";

} // namespace

TRouterHealthThread::TRouterHealthThread(TRouterHealth* Health, TRebootRoad& Reboot, TOptions Options)
    : TVThread("TRouterHealthThread"), FHealth(Health), FReboot(Reboot), FOptions(std::move(Options)),
      FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
  // Gives the base class the descriptor that ends the pause in Execute, so termination need not
  // wait for a full cycle.
  SetTerminateWakeDescriptor(FWake.Get());
}

TRouterHealthThread::~TRouterHealthThread()
{
  // The thread must have ended before the table and the descriptor it uses are destroyed. The base
  // class outlives FWake, so its descriptor is reset last.
  Terminate();
  WaitFor();
  SetTerminateWakeDescriptor(-1);
}

void TRouterHealthThread::RegisterThread(uint64_t ThreadID, const std::string& Name)
{
  if (!FTable.Register(ThreadID, Name))
    LogFmt(lsError, "The health monitor cannot supervise the thread ", Name, ": ",
           ThreadID == 0 ? "it has no identifier" : "it supervises too many threads");
}

void TRouterHealthThread::UnregisterThread(uint64_t ThreadID)
{
  FTable.Unregister(ThreadID);
}

void TRouterHealthThread::Supervise()
{
  const int32_t TimeOut = FTimeOut.load(std::memory_order_relaxed);
  // A time-out of 60 gives 90 seconds, one of 180 gives 270. The time-out is loaded once, so both
  // limits agree within a cycle.
  const int64_t Grace = static_cast<int64_t>(TimeOut) + TimeOut / 2;
  std::vector<std::string> Stuck;
  // Only the ages are taken under the table's lock; the reboot comes after.
  FTable.Examine(
      [&](const THeartbeatTable::TRecordAge& Record)
      {
        // Ages count ticks, 10 per cycle: with 90 seconds of grace an age of 900 passes and 901 is
        // stuck.
        if (Record.Age > Grace * CycleTicks)
        {
          LogFmt(lsEmergency, "Router's ", *Record.Name, " thread did not show a heartbeat for over ", Grace,
                 " seconds. Router is stuck and will be rebooted now.");
          Stuck.push_back(*Record.Name);
        }
        else if (Record.Age > static_cast<int64_t>(TimeOut) * CycleTicks)
          LogFmt(lsWarning, "Router's ", *Record.Name, " thread did not show a heartbeat for over ", TimeOut,
                 " seconds. Router might be stuck.");
      });
  // One request covers all stuck threads and names the first one found.
  if (!Stuck.empty())
    FReboot.Request("Thread " + Stuck.front() + " is stuck", true);
}

void TRouterHealthThread::RunCycle()
{
  // Cleared only at the end of the try block, so either handler leaves the cycle marked as failed.
  bool Failed = true;
  try
  {
    if (FOptions.CycleHook)
      FOptions.CycleHook();
    Supervise();
    if (FHealth)
      FHealth->Refresh(CycleTicks);
    Failed = false;
  }
  catch (const std::exception& E)
  {
    LogInternalException(CycleCatchSite, E);
  }
  catch (...)
  {
    LogInternalError(CycleCatchSite, "An unknown exception ended a supervision cycle");
  }
  if (!Failed)
    FFailedInRow = 0;
  else
  {
    FFailedCycles.fetch_add(1, std::memory_order_relaxed);
    if (++FFailedInRow >= FailedCyclesBeforeReboot)
    {
      LogFmt(lsEmergency, "Router's health monitor failed ", FFailedInRow,
             " supervision cycles in a row. Router is stuck and will be rebooted now.");
      FReboot.Request("The health monitor fails", true);
    }
  }
  // Stands outside the try block so that a requested reboot keeps counting down even when cycles
  // fail.
  FReboot.Cycle();
}

void TRouterHealthThread::Execute()
{
  SetStarted();
  while (!Terminated())
  {
    RunCycle();
    pollfd Wake{FWake.Get(), POLLIN, 0};
    // A result of 0 is the normal end of the pause. An error such as an interrupted poll also
    // falls through and advances the tick early.
    if (::poll(&Wake, 1, static_cast<int>(FOptions.CycleMs)) > 0)
      continue; // terminated
    // Ages grow by completed pauses and not by the clock, so a delay of this thread does not make
    // the others look stuck.
    AdvanceTick();
  }
}

} // namespace corvalin
