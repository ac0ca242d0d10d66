#include "appliance/dnsrouterlocalservice.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "appliance/serviceslots.h"
#include "config/adminsettings.h"
#include "config/configurator.h"
#include "configeditors/adminlogincheck.h"
#include "configeditors/captiveportalhold.h"
#include "configeditors/captiveportalmodule.h"
#include "configeditors/interfacestatsmodule.h"
#include "configeditors/portaltarget.h"
#include "configeditors/services.h"
#include "httpserver/httpserverlistener.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvalin
{

namespace
{

// A peer inside the LAN address's network or one of its aliases' (read
// under the configurator's lock: the settings change on other threads).
// A connection thread never waits for that lock: while another thread
// holds it the guest is served as anyone else, since a request stuck
// behind a long configuration change (or a lock never given back) would
// hold its connection thread for good.
TCaptivePortalHold::TLANSourceFilter LANSourceFilter(TServiceContext& Context)
{
  TConfigurator* Configurator = Context.Configurator;
  const TRouterLANSettings* LAN = Context.Services.Find<TRouterLANSettings>();
  if (!Configurator || !LAN)
    return {};
  return [Configurator, LAN](const TIPv4orV6Address& Peer)
  {
    if (!Configurator->TryLock())
      return false;
    struct TRelease
    {
      TConfigurator& Held;
      ~TRelease() { Held.Unlock(); }
    } Release{*Configurator};
    const TCIDR& Own = LAN->Address();
    if (Own.PrefixLength > 0 && Own.ContainsAddress(Peer))
      return true;
    if (const TRouterLANAliasList* Aliases = LAN->GetLANAliases())
      for (TRouterLANAlias* Alias = Aliases->FirstItem(); Alias; Alias = Aliases->NextItem(Alias))
        if (Alias->HasAddress() && Alias->Address().PrefixLength > 0 &&
            Alias->Address().ContainsAddress(Peer))
          return true;
    return false;
  };
}

// The captive portal's modules and what they share. The hold is shared with
// the listener, whose connection threads may still ask it after these go.
struct TCaptivePortalModules
{
  TCaptivePortalModules(TAdminUserList& Users, TCaptivePortalHold::TLANSourceFilter IsLANSource)
      : Hold(std::make_shared<TCaptivePortalHold>(
            std::move(IsLANSource),
            std::vector<std::string>{TDNSRouterLocalService::CaptivePortalHostName,
                                     TDNSRouterLocalService::ApplianceHostName},
            THTTPServerModuleRouterCaptivePortal::SessionLifetime)),
        Login(Users, "[CPORTAL]"), Portal(Login, Signer, Hold.get()),
        Redirect(Signer, TDNSRouterLocalService::CaptivePortalHostName)
  {
  }
  ~TCaptivePortalModules()
  {
    if (Listener)
      Listener->SetForeignHostRoute(nullptr);
  }
  std::shared_ptr<TCaptivePortalHold> Hold;
  TPortalTargetSigner Signer;
  TAdminLoginCheck Login;
  THTTPServerModuleRouterCaptivePortal Portal;
  THTTPServerModuleRedirect Redirect;
  THTTPServerListenerThread* Listener = nullptr;
};

struct TInterfaceStatsModule
{
  explicit TInterfaceStatsModule(TAdminUserList& Users) : Login(Users, "[INTERFACESTATS]"), Module(Login) {}
  TAdminLoginCheck Login;
  THTTPServerModuleRouterInterfaceStats Module;
};

TAdminUserList* Users(TServiceContext& Context)
{
  return Context.AdminSettings ? Context.AdminSettings->GetUsers() : nullptr;
}

} // namespace

void InstallRouterHTTPModules(TServiceSlots& Slots)
{
  Slots.CreateInterfaceStatsModule =
      [Previous = std::move(Slots.CreateInterfaceStatsModule)](TServiceContext& Context)
  {
    if (Previous)
      Previous(Context);
    if (TAdminUserList* List = Users(Context))
      Context.Services.Provide(Context.Lifetime.Make<TInterfaceStatsModule>(*List));
  };
  Slots.CreateRouterHTTPModules =
      [Previous = std::move(Slots.CreateRouterHTTPModules)](TServiceContext& Context)
  {
    if (Previous)
      Previous(Context);
    if (TAdminUserList* List = Users(Context))
      Context.Services.Provide(Context.Lifetime.Make<TCaptivePortalModules>(*List, LANSourceFilter(Context)));
  };
  Slots.RegisterRouterHTTPModules =
      [Previous = std::move(Slots.RegisterRouterHTTPModules)](TServiceContext& Context)
  {
    if (Previous)
      Previous(Context);
    auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
    if (!Listener)
      return;
    if (auto* Stats = Context.Services.Find<TInterfaceStatsModule>())
    {
      Stats->Module.SetSource(Context.Services.Find<TStatsMonitorSource>());
      Listener->VirtualHosts().RegisterModule(Stats->Module);
    }
    if (auto* Portal = Context.Services.Find<TCaptivePortalModules>())
    {
      Listener->VirtualHosts().RegisterModule(Portal->Portal);
      Listener->VirtualHosts().RegisterModule(Portal->Redirect);
      // The hold is not yet the listener's route for other hosts' pages:
      // under the hostile-client load a connection thread asking it stayed
      // blocked for good and held up the shutdown, for a cause not found.
      // Guests reach the portal through "redirect" by name, as before.
    }
  };
}

} // namespace corvalin
