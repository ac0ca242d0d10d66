#include "routingcore/services.h"

#include "appliance/childpublication.h"
#include "appliance/cpuloadsampling.h"
#include "appliance/lanresolvers.h"
#include "appliance/masterconfigobject.h"
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"
#include "appliance/serviceslots.h"
#include "foundation/cidr.h"
#include "foundation/taskletmanager.h"
#include "routingcore/arpresolver.h"
#include "routingcore/captureaccess.h"
#include "routingcore/channeldataplane.h"
#include "routingcore/lanresolverlink.h"
#include "routingcore/lanv6resolverlink.h"
#include "routingcore/rawlanv6routeresolver.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routeresolver.h"
#include "routingcore/routerwanlink.h"
#include "routingcore/routingcorethread.h"
#include "routingcore/routingsettings.h"
#include "routingcore/threadheartbeat.h"
#include "routingcore/tunnelengine.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnelenvironment.h"

namespace corvalin
{

namespace
{

// The tunnels register their names as routing targets here, so that the
// routing rules, the default interface and the decision know them.
class TTunnelRouteTargetsOfRegistry : public ITunnelRouteTargets
{
public:
  explicit TTunnelRouteTargetsOfRegistry(TRouteRegistry& Registry) : FRegistry(Registry) {}
  bool TargetExists(const std::string& Name) const override { return FRegistry.TargetExists(Name); }
  int32_t RegisterTarget(const std::string& Name, TTunnelTargetKind Kind) override
  {
    return FRegistry.RegisterTarget(Name, uint8_t(Kind));
  }
  void RenameTarget(const std::string& OldName, const std::string& NewName) override
  {
    FRegistry.RenameTarget(OldName, NewName);
  }
  void UnregisterTarget(const std::string& Name) override { FRegistry.UnregisterTarget(Name); }

private:
  TRouteRegistry& FRegistry;
};

// The LAN settings exist before the routing core thread and ask for LAN
// reopens from their own thread: the relay passes the request on while the
// thread exists.
struct TLANReopenRelay
{
  std::atomic<TRoutingCoreThread*> Thread{nullptr};
  void Request() const
  {
    if (TRoutingCoreThread* thread = Thread.load(std::memory_order_acquire))
      thread->RequestLANReopen();
  }
};

// Made after the thread, so it goes first and the relay forgets the thread.
struct TLANReopenRelayLink
{
  TLANReopenRelay& Relay;
  TLANReopenRelayLink(TLANReopenRelay& R, TRoutingCoreThread& Thread) : Relay(R)
  {
    Relay.Thread.store(&Thread, std::memory_order_release);
  }
  ~TLANReopenRelayLink() { Relay.Thread.store(nullptr, std::memory_order_release); }
};

} // namespace

void InstallRoutingCoreServices(TServiceSlots& Slots)
{
  Slots.CreateRoutingSettings = [](TServiceContext& Context)
  {
    TRouteRegistry& Registry = Context.Lifetime.Make<TRouteRegistry>(&GetTaskletManager());
    Context.Services.Provide(Registry);
    // Made before the tunnel list, which registers through it, and freed after it.
    ITunnelRouteTargets& Targets = Context.Lifetime.Make<TTunnelRouteTargetsOfRegistry>(Registry);
    Context.Services.Provide(Targets);
    TRoutingSettings& Routing = Context.Lifetime.Make<TRoutingSettings>(Registry, &GetTaskletManager());
    Context.Lifetime.Make<TChildPublication<TRoutingSettings, TConfigurableObject>>(
        Context.Master, Routing, &TMasterConfigObject::SetRouting);
    Context.Services.Provide(Routing);
    // The one VLAN list: the LAN settings and the tunnels refer to it.
    Context.Services.Provide(*Routing.GetVLANs());
    // Before the web modules, which find it, and freed after them.
    Context.Services.Provide(Context.Lifetime.Make<TCaptureAccess>(Registry.LANID()));
  };
  Slots.LinkLANSettings = [](TServiceContext& Context, TLANSettingsLinks& Links)
  {
    if (auto* Registry = Context.Services.Find<TRouteRegistry>())
    {
      Links.InterfaceNotifications = &Registry->InterfaceNotifications();
      Links.LANTargetId = Registry->LANID();
    }
    Links.Resolvers = Context.Services.Find<TLANResolvers>();
    auto& relay = Context.Lifetime.Make<TLANReopenRelay>();
    Context.Services.Provide(relay);
    Links.RequestLANReopen = [&relay] { relay.Request(); };
    // The same scheduler runs the registry's interface notifications.
    Links.Tasklets = &GetTaskletManager();
  };
  // The LAN port's next hops: the LAN settings add the other interfaces
  // and the routes.
  Slots.CreateARPResolver = [](TServiceContext& Context)
  {
    auto& arp = Context.Lifetime.Make<TARPResolver>();
    Context.Services.Provide(arp);
    arp.AddInterface("eth0");
  };
  Slots.CreateRouteResolver = [](TServiceContext& Context)
  {
    auto& resolver = Context.Lifetime.Make<TRouteResolverThread>(Context.Services.Need<TARPResolver>());
    Context.Services.Provide(resolver);
    resolver.AddInterface("eth0");
    resolver.Start();
    // The LAN's IPv6 routes and neighbours; the routing core thread runs it.
    auto& v6 = Context.Lifetime.Make<TRawLANV6RouteResolver>();
    Context.Services.Provide(v6);
    Context.Services.Provide<TLANResolvers>(
        Context.Lifetime.Make<TLANV6ResolverLink>(Context.Services.Need<TARPResolver>(), resolver, v6));
  };
  Slots.CreateRoutingCore = [](TServiceContext& Context)
  {
    TRoutingCoreThreadOptions options;
    options.Heartbeats = Context.Services.Find<TThreadHeartbeatMonitor>();
    options.Tasklets = &GetTaskletManager();
    options.RouteResolver = Context.Services.Find<TRouteResolverThread>();
    options.V6Resolver = Context.Services.Find<TRawLANV6RouteResolver>();
    options.Routing = Context.Services.Find<TRoutingSettings>();
    options.Engine = Context.Services.Find<TTunnelEngine>();
    options.Traffic = Context.Services.Find<TTargetTrafficTotals>();
    // Made before the thread, freed after it.
    if (auto* wan = Context.Services.Find<TRouterWANInterface>())
      options.WANLink = &Context.Lifetime.Make<TRouterWANLink>(*wan);
    TRouteRegistry& registry = Context.Services.Need<TRouteRegistry>();
    options.InterfaceNotifications = &registry.InterfaceNotifications();
    if (auto* lan = Context.Services.Find<TRouterLANSettings>())
      options.LANNetworkList = &lan->LANListManager();
    // Before the thread, freed after it: the dynamic routing hands the
    // networks it learns from the peers to the thread through it.
    auto& learnt = Context.Lifetime.Make<TLearntRouteExchange>();
    Context.Services.Provide(learnt);
    options.LearntRoutes = &learnt;
    // Before the thread, freed after it: the autotuning's CPU rules read the
    // load it publishes.
    Context.Services.Provide(Context.Lifetime.Make<TCPULoadSampling>(GetTaskletManager()));
    auto& Thread = Context.Lifetime.Make<TRoutingCoreThread>(registry, options);
    Context.Services.Provide(Thread);
    if (auto* relay = Context.Services.Find<TLANReopenRelay>())
      Context.Lifetime.Make<TLANReopenRelayLink>(*relay, Thread);
    if (auto* capture = Context.Services.Find<TCaptureAccess>())
      Context.Lifetime.Make<TCaptureAccessLink>(*capture, Thread.DataPlane().Capturer());
    // Finished channel handshakes reach the thread through it; it goes
    // before the thread does.
    Context.Lifetime.Make<TRoutingCoreChannelDataPlane>(Thread,
                                                        Context.Services.Find<THandshakeEnvironment>());
  };
  Slots.CreateTunDevices = [](TServiceContext& Context)
  {
    // The lower halves of the routing settings' transfer networks for tun0,
    // the upper halves for tun1.
    auto* routing = Context.Services.Find<TRoutingSettings>();
    std::string low4, high4, low6, high6;
    SplitCIDR(routing != nullptr ? routing->GetTransferNetwork() : TRoutingSettings::DefaultTransferNetwork,
              low4, high4);
    SplitCIDR(routing != nullptr ? routing->GetV6TransferNetwork()
                                 : TRoutingSettings::DefaultV6TransferNetwork,
              low6, high6);
    auto& core = Context.Services.Need<TRoutingCoreThread>();
    core.CreateTunDevice(low4, low6);
    core.CreateBulkBondingTunDevice(high4, high6);
  };
  Slots.StartRoutingCore = [](TServiceContext& Context)
  {
    if (auto* load = Context.Services.Find<TCPULoadSampling>())
      load->Resume();
    Context.Services.Need<TRoutingCoreThread>().Start();
  };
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
