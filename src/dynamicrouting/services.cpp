#include "dynamicrouting/services.h"

#include "appliance/serviceslots.h"
#include "dynamicrouting/basiczebracontrol.h"
#include "dynamicrouting/zebradaemon.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingsettings.h"

namespace corvalin
{

void InstallDynamicRoutingServices(TServiceSlots& Slots)
{
  Slots.StartDynamicRouting = [](TServiceContext& Context)
  {
    TZebraControlSettings Settings;
    Settings.Registry = Context.Services.Find<TRouteRegistry>();
    const auto* Routing = Context.Services.Find<TRoutingSettings>();
    Settings.V6TransferNetwork =
        Routing != nullptr ? Routing->GetV6TransferNetwork() : TRoutingSettings::DefaultV6TransferNetwork;
    TZebraDaemon& Daemon = Context.Lifetime.Make<TZebraDaemon>(
        "Dynamic Routing", std::make_unique<TBasicZebraControl>(std::move(Settings)));
    Context.Services.Provide(Daemon);
    Daemon.BindLoopback();
    Daemon.StartServices();
  };
}

} // namespace corvalin
