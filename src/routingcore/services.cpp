#include "routingcore/services.h"

#include "appliance/childpublication.h"
#include "appliance/masterconfigobject.h"
#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingcorethread.h"
#include "routingcore/routingsettings.h"
#include "routingcore/threadheartbeat.h"

namespace corvalin
{

void InstallRoutingCoreServices(TServiceSlots& Slots)
{
  Slots.CreateRoutingSettings = [](TServiceContext& Context)
  {
    TRouteRegistry& Registry = Context.Lifetime.Make<TRouteRegistry>(&GetTaskletManager());
    Context.Services.Provide(Registry);
    TRoutingSettings& Routing = Context.Lifetime.Make<TRoutingSettings>(Registry, &GetTaskletManager());
    Context.Lifetime.Make<TChildPublication<TRoutingSettings, TConfigurableObject>>(
        Context.Master, Routing, &TMasterConfigObject::SetRouting);
    Context.Services.Provide(Routing);
  };
  Slots.CreateRoutingCore = [](TServiceContext& Context)
  {
    TRoutingCoreThreadOptions options;
    options.Heartbeats = Context.Services.Find<TThreadHeartbeatMonitor>();
    options.Routing = Context.Services.Find<TRoutingSettings>();
    Context.Services.Provide(
        Context.Lifetime.Make<TRoutingCoreThread>(Context.Services.Need<TRouteRegistry>(), options));
  };
  Slots.StartRoutingCore = [](TServiceContext& Context)
  { Context.Services.Need<TRoutingCoreThread>().Start(); };
  Slots.DisconnectTunnels = [](TServiceContext& Context)
  {
    if (auto* core = Context.Services.Find<TRoutingCoreThread>())
      core->SetDisconnectAll();
  };
  Slots.AllTunnelsDisconnected = [](TServiceContext& Context)
  {
    auto* core = Context.Services.Find<TRoutingCoreThread>();
    return core == nullptr || core->AllTunnelsDisconnected();
  };
}

} // namespace corvalin
