#include "monitoring/services.h"

#include "appliance/childpublication.h"
#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "monitoring/updates.h"
#include "monitoring/updatesworker.h"

namespace corvalin
{

namespace
{

using TFirmwareUpdatesPublication = TChildPublication<TRouterUpdates, TConfigurableObject>;

} // namespace

void InstallMonitoringServices(TServiceSlots& Slots)
{
  Slots.CreateFirmwareUpdates = [](TServiceContext& Context)
  {
    TRouterUpdates& Updates = Context.Lifetime.Make<TRouterUpdates>();
    Context.Services.Provide(Updates);
    Context.Lifetime.Make<TFirmwareUpdatesPublication>(Context.Master, Updates,
                                                       &TMasterConfigObject::SetFirmwareUpdates);
    Context.Lifetime.Make<TUpdatesWorkerJob>(Updates, GetTaskletManager());
  };
}

} // namespace corvalin
