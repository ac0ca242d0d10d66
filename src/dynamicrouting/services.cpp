#include "dynamicrouting/services.h"

#include "appliance/routerlansettings.h"
#include "appliance/serviceslots.h"
#include "bonding/bondingengine.h"
#include "dynamicrouting/zebradaemon.h"
#include "dynamicrouting/zebraroutecontrol.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingrules.h"
#include "routingcore/routingsettings.h"

namespace corvalin
{

void InstallDynamicRoutingServices(TServiceSlots& Slots)
{
  // Before the routing core starts: the route exchange registers its tunnel
  // message protocol while the registry is still open.
  Slots.StartDynamicRouting = [](TServiceContext& Context)
  {
    TZebraRouteControlSettings Settings;
    auto* Registry = Context.Services.Find<TRouteRegistry>();
    Settings.Base.Registry = Registry;
    const auto* Routing = Context.Services.Find<TRoutingSettings>();
    Settings.Base.V6TransferNetwork =
        Routing != nullptr ? Routing->GetV6TransferNetwork() : TRoutingSettings::DefaultV6TransferNetwork;
    if (auto* Engine = Context.Services.Find<TBondingEngine>())
      Settings.Protocols = Engine->MessageProtocols();
    if (Registry != nullptr)
      Settings.TargetStates = &Registry->InterfaceNotifications();
    if (auto* LAN = Context.Services.Find<TRouterLANSettings>())
    {
      Settings.LANNetworks = &LAN->LANListManager();
      // The address without its prefix length.
      const std::string Address = LAN->GetIPAddress();
      Settings.LANAddress = Address.substr(0, Address.find('/'));
    }
    if (Routing != nullptr && Routing->GetRules() != nullptr)
      Settings.RoutingRules = &Routing->GetRules()->ListManager();
    TZebraDaemon& Daemon = Context.Lifetime.Make<TZebraDaemon>(
        "Dynamic Routing", std::make_unique<TZebraControl>(std::move(Settings)));
    Context.Services.Provide(Daemon);
    Daemon.BindLoopback();
    Daemon.StartServices();
  };
}

} // namespace corvalin
