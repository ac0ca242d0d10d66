#include "appliance/dnsrouterlocalservice.h"
#include "appliance/routerlansettings.h"
#include "appliance/serviceslots.h"
#include "config/adminsettings.h"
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

// A peer inside the LAN address's network or one of its aliases', as the
// LAN settings last applied them. Connection threads ask it at once and
// must never wait on the configuration, so the check reads the published
// networks and takes no lock of the configurator or of the alias list.
TCaptivePortalHold::TLANSourceFilter LANSourceFilter(TServiceContext& Context)
{
  const TRouterLANSettings* LAN = Context.Services.Find<TRouterLANSettings>();
  if (!LAN)
    return {};
  return PublishedLANSourceFilter(LAN->PublishedNetworks());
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
      // Pages of other hosts that a held guest asks for go to the portal.
      Portal->Listener = Listener;
      Listener->SetForeignHostRoute(Portal->Hold);
    }
  };
}

} // namespace corvalin
