#include "appliance/applianceservices.h"

#include "appliance/routerscheduledtasks.h"
#include "appliance/serviceslots.h"

namespace corvalin
{

void InstallApplianceServices(TServiceSlots& Slots)
{
  // Before any service is freed: no job runs on a service that goes.
  Slots.StopScheduledJobs = [](TServiceContext& Context)
  {
    if (TRouterScheduledTasks* Tasks = Context.Services.Find<TRouterScheduledTasks>())
      Tasks->UnregisterJobs();
  };
}

} // namespace corvalin
