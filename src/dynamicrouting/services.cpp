#include "dynamicrouting/services.h"

#include "appliance/routerlansettings.h"
#include "appliance/routerlocalservices.h"
#include "appliance/serviceslots.h"
#include "bonding/bondingengine.h"
#include "dynamicrouting/dynamicroutingsettings.h"
#include "dynamicrouting/zebradaemon.h"
#include "dynamicrouting/zebraroutecontrol.h"
#include "dynamicrouting/zebratablesnapshots.h"
#include "routingcore/learntroutes.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routeresolver.h"
#include "routingcore/routingrules.h"
#include "routingcore/routingsettings.h"

namespace corvalin
{

namespace
{

// The settings outlive the zebra server (the router services are made
// first): this link, freed before the server, takes the server's switch
// away from them again.
class TZebraSettingsLink
{
public:
  TZebraSettingsLink(TDynamicRoutingSettings& Settings, TZebraControl* Control) : FSettings(Settings)
  {
    FSettings.SetZebraDefaultRoute(
        [Control](bool Advertise)
        {
          if (Control != nullptr)
            Control->SetAdvertiseDefaultRoute(Advertise);
        });
  }
  ~TZebraSettingsLink() { FSettings.SetZebraDefaultRoute(nullptr); }
  TZebraSettingsLink(const TZebraSettingsLink&) = delete;
  TZebraSettingsLink& operator=(const TZebraSettingsLink&) = delete;

private:
  TDynamicRoutingSettings& FSettings;
};

} // namespace

void InstallDynamicRoutingServices(TServiceSlots& Slots)
{
  // Before the configuration is loaded into the router services, so their
  // "DynamicRouting" child takes its stored values.
  Slots.CreateDynamicRoutingSettings = [](TServiceContext& Context)
  {
    auto* Services = Context.Services.Find<TRouterLocalServices>();
    if (Services == nullptr)
      return;
    auto Created = std::make_unique<TDynamicRoutingSettings>();
    TDynamicRoutingSettings& Settings = *Created;
    TServiceRegistry* Registry = &Context.Services;
    Settings.SetLANView(
        [Registry]
        {
          const auto* LAN = Registry->Find<TRouterLANSettings>();
          return LAN != nullptr ? QuaggaLANViewOf(*LAN) : TQuaggaLANView{};
        });
    Services->SetDynamicRouting(std::move(Created));
    Context.Services.Provide<IDynamicRoutingControl>(Settings);
    Context.Services.Provide(Settings);
    // Before the web modules, which find it, and freed after them.
    Context.Services.Provide(Context.Lifetime.Make<TZebraTableSnapshots>());
  };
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
    Settings.LearntRoutes = Context.Services.Find<TLearntRouteExchange>();
    Settings.RouteResolver = Context.Services.Find<TRouteResolverThread>();
    TZebraDaemon& Daemon = Context.Lifetime.Make<TZebraDaemon>(
        "Dynamic Routing", std::make_unique<TZebraControl>(std::move(Settings)));
    Context.Services.Provide(Daemon);
    if (auto* Snapshots = Context.Services.Find<TZebraTableSnapshots>())
      if (auto* Control = dynamic_cast<TZebraControl*>(&Daemon.Control()))
        Context.Lifetime.Make<TZebraTableSnapshotsLink>(
            *Snapshots, Control->ExchangeTable(), Control->DaemonTable(),
            [Control](std::function<void()> Work) { Control->Post(std::move(Work)); });
    Daemon.BindLoopback();
    Daemon.StartServices();
    // With the zebra server listening, the daemons it serves can start.
    if (auto* Settings = Context.Services.Find<TDynamicRoutingSettings>())
    {
      Context.Lifetime.Make<TZebraSettingsLink>(*Settings, dynamic_cast<TZebraControl*>(&Daemon.Control()));
      Settings->StartDaemons();
    }
  };
}

} // namespace corvalin
