/*
 * Ties a scheduler task to the object's lifetime; each run records a heartbeat for the thread ID
 * given at construction.
 */
#include "monitoring/mainheartbeatjob.h"

#include "foundation/log.h"
#include "foundation/taskletmanager.h"
#include "routingcore/threadheartbeat.h"

#include <exception>

namespace corvalin
{

TMainThreadHeartbeatJob::TMainThreadHeartbeatJob(TTaskletManager& Tasklets, TThreadHeartbeatMonitor& Monitor,
                                                 uint64_t MainThreadID, int32_t Interval, int32_t MaxDeferral)
    : FTasklets(Tasklets), FMonitor(Monitor), FMainThreadID(MainThreadID)
{
  FTasklets.AddTask(TaskletMethod<&TMainThreadHeartbeatJob::Beat>(this), 0, Interval, MaxDeferral);
}

TMainThreadHeartbeatJob::~TMainThreadHeartbeatJob()
{
  // An exception leaving a destructor would end the process, so a failed removal is only logged.
  try
  {
    // The same method and object as in AddTask name the task to remove.
    FTasklets.RemoveTask(TaskletMethod<&TMainThreadHeartbeatJob::Beat>(this));
  }
  catch (const std::exception& E)
  {
    LogInternalException("5C1E9A7B3D2F4086", E);
  }
}

void TMainThreadHeartbeatJob::Beat()
{
  FMonitor.Heartbeat(FMainThreadID);
}

} // namespace corvalin
