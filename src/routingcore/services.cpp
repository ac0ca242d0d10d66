#include "routingcore/services.h"

#include "appliance/lanresolvers.h"
#include "appliance/routerlansettings.h"
#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "routingcore/channeldataplane.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingcorethread.h"
#include "routingcore/threadheartbeat.h"
#include "tunnels/handshakeenvironment.h"

namespace corvalin
{

void InstallRoutingCoreServices(TServiceSlots& Slots)
{
  Slots.CreateRoutingSettings = [](TServiceContext& Context)
  { Context.Services.Provide(Context.Lifetime.Make<TRouteRegistry>(&GetTaskletManager())); };
  Slots.LinkLANSettings = [](TServiceContext& Context, TLANSettingsLinks& Links)
  {
    if (auto* Registry = Context.Services.Find<TRouteRegistry>())
    {
      Links.InterfaceNotifications = &Registry->InterfaceNotifications();
      Links.LANTargetId = Registry->LANID();
    }
    Links.Resolvers = Context.Services.Find<TLANResolvers>();
    // The same scheduler runs the registry's interface notifications.
    Links.Tasklets = &GetTaskletManager();
  };
  Slots.CreateRoutingCore = [](TServiceContext& Context)
  {
    TRoutingCoreThreadOptions options;
    options.Heartbeats = Context.Services.Find<TThreadHeartbeatMonitor>();
    options.Tasklets = &GetTaskletManager();
    auto& Thread =
        Context.Lifetime.Make<TRoutingCoreThread>(Context.Services.Need<TRouteRegistry>(), options);
    Context.Services.Provide(Thread);
    // Finished channel handshakes reach the thread through it; it goes
    // before the thread does.
    Context.Lifetime.Make<TRoutingCoreChannelDataPlane>(Thread,
                                                        Context.Services.Find<THandshakeEnvironment>());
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
