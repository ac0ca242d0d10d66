/*
 * Runs the periodic jobs of a fixed table on the tasklet scheduler, with one slot in FJobs per
 * TRouterJob value. Assign fills a slot, and the slot reaches the scheduler once RegisterJobs has
 * set FStarted. From then on each due run goes through TJob::Run to RunJob and the stored
 * procedure. FLock guards the slots and FStarted; the two "Locked" helpers expect it to be held,
 * while RunJob reads its slot without it.
 */
#include "appliance/routerscheduledtasks.h"

#include "foundation/log.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletmethod.h"

#include <algorithm>
#include <exception>
#include <string>

namespace corvalin
{

namespace
{

// Timing indexes this table by the enum value, so the rows must keep the order of TRouterJob.
const TRouterJobTiming Jobs[rjJobCount] = {
    {"main thread heartbeat", 0, 6000, 10000, "23239482394811A0"},
    {"firmware update worker", 10000, 1000, 5000, "23239482394811A1"},
    {"message bus housekeeping", 0, 30000, 1000, "23239482394811A2"},
    {"tunnel statistics feed", 0, 100, 20, "23239482394811Aa"},
    {"tunnel supervision", 0, 500, 250, "FEDA9482394811AE"},
    {"VPN client supervision", 0, 1000, 250, "23239482394811Af"},
};

} // namespace

const TRouterJobTiming& TRouterScheduledTasks::Timing(TRouterJob Job)
{
  // An out-of-range value gets the nearest row instead of reading past the table: rjJobCount
  // itself yields the last one.
  return Jobs[std::clamp<int32_t>(Job, 0, rjJobCount - 1)];
}

TRouterScheduledTasks::TRouterScheduledTasks(TTaskletManager& Tasklets) : FTasklets(Tasklets)
{
  for (int32_t Index = 0; Index < rjJobCount; ++Index)
  {
    // TJob::Run needs both fields to find its way back to RunJob, so they are set before a slot
    // can be registered.
    FJobs[Index].Owner = this;
    FJobs[Index].Job = static_cast<TRouterJob>(Index);
  }
}

TRouterScheduledTasks::~TRouterScheduledTasks()
{
  UnregisterJobs();
}

void TRouterScheduledTasks::Assign(TRouterJob Job, std::function<void()> Procedure, int32_t TimeScale)
{
  if (Job < 0 || Job >= rjJobCount)
    return;
  TLockGuard Guard(FLock);
  TJob& Slot = FJobs[Job];
  // Besides ending the old runs, this clears Registered; otherwise RegisterLocked would return
  // early and the old times would stay in force.
  UnregisterLocked(Slot);
  Slot.Procedure = std::move(Procedure);
  // RegisterLocked divides by the scale, so zero and negative values become 1.
  Slot.TimeScale = std::max(TimeScale, 1);
  if (FStarted)
    RegisterLocked(Slot);
}

void TRouterScheduledTasks::Withdraw(TRouterJob Job)
{
  if (Job < 0 || Job >= rjJobCount)
    return;
  TLockGuard Guard(FLock);
  UnregisterLocked(FJobs[Job]);
  FJobs[Job].Procedure = nullptr;
}

void TRouterScheduledTasks::RegisterJobs()
{
  TLockGuard Guard(FLock);
  FStarted = true;
  for (TJob& Job : FJobs)
    RegisterLocked(Job);
}

void TRouterScheduledTasks::UnregisterJobs()
{
  TLockGuard Guard(FLock);
  // The procedures stay in their slots, so a later RegisterJobs brings the same jobs back; an
  // Assign until then only stores.
  FStarted = false;
  for (TJob& Job : FJobs)
    UnregisterLocked(Job);
}

bool TRouterScheduledTasks::IsAssigned(TRouterJob Job) const
{
  TLockGuard Guard(FLock);
  return Job >= 0 && Job < rjJobCount && FJobs[Job].Procedure != nullptr;
}

bool TRouterScheduledTasks::IsRegistered(TRouterJob Job) const
{
  TLockGuard Guard(FLock);
  return Job >= 0 && Job < rjJobCount && FJobs[Job].Registered;
}

void TRouterScheduledTasks::RegisterLocked(TJob& Job)
{
  if (Job.Registered || !Job.Procedure)
    return;
  const TRouterJobTiming& Time = Timing(Job.Job);
  const int32_t Scale = Job.TimeScale;
  // Integer division can reach zero, so interval and deferral are held at 1 or more. With a scale
  // of 50 the statistics feed gets 100 / 50 = 2 and 20 / 50 = 0, raised to 1. A start delay of 0
  // is left as it is.
  FTasklets.AddTask(TaskletMethod<&TJob::Run>(&Job), Time.StartDelay / Scale,
                    std::max(Time.Interval / Scale, 1), std::max(Time.MaxDeferral / Scale, 1));
  Job.Registered = true;
  Log(lsDebug, std::string("Started scheduled job: ") + Time.Name);
}

void TRouterScheduledTasks::UnregisterLocked(TJob& Job)
{
  if (!Job.Registered)
    return;
  // Waits for a run under way. A run never takes FLock, so holding it here
  // cannot deadlock with one.
  FTasklets.RemoveTask(TaskletMethod<&TJob::Run>(&Job));
  Job.Registered = false;
  // After the wait: no run of the job is under way any more.
  Log(lsDebug, std::string("Ended scheduled job: ") + Timing(Job.Job).Name);
}

void TRouterScheduledTasks::RunJob(TRouterJob Job)
{
  if (Job < 0 || Job >= rjJobCount)
    return;
  // The procedure is only replaced while the job is off the scheduler.
  const std::function<void()>& Procedure = FJobs[Job].Procedure;
  if (!Procedure)
    return;
  try
  {
    Procedure();
  }
  catch (const std::exception& E)
  {
    LogInternalException(Timing(Job).ExceptionCode, E);
  }
}

} // namespace corvalin
