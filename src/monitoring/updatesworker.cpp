/*
 * Ties the update driver's step to the tasklet manager: the constructor adds the task, and the
 * destructor removes it by naming the same method and object.
 */
#include "monitoring/updatesworker.h"

#include "foundation/taskletmanager.h"
#include "monitoring/updates.h"

namespace corvalin
{

TUpdatesWorkerJob::TUpdatesWorkerJob(TRouterUpdates& Updates, TTaskletManager& Tasklets)
    : FUpdates(Updates), FTasklets(Tasklets)
{
  FTasklets.AddTask(TaskletMethod<&TRouterUpdates::Step>(&FUpdates), FirstRun, Interval, MaxDeferral);
}

TUpdatesWorkerJob::~TUpdatesWorkerJob()
{
  FTasklets.RemoveTask(TaskletMethod<&TRouterUpdates::Step>(&FUpdates));
}

} // namespace corvalin
