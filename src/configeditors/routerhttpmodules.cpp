#include "appliance/dnsrouterlocalservice.h"
#include "appliance/serviceslots.h"
#include "config/adminsettings.h"
#include "configeditors/adminlogincheck.h"
#include "configeditors/captiveportalmodule.h"
#include "configeditors/interfacestatsmodule.h"
#include "configeditors/portaltarget.h"
#include "configeditors/services.h"
#include "httpserver/httpserverlistener.h"

#include <utility>

namespace corvalin
{

namespace
{

// The captive portal's modules and what they share.
struct TCaptivePortalModules
{
  TCaptivePortalModules(TAdminUserList& Users)
      : Login(Users, "[CPORTAL]"), Portal(Login, Signer),
        Redirect(Signer, TDNSRouterLocalService::CaptivePortalHostName)
  {
  }
  TPortalTargetSigner Signer;
  TAdminLoginCheck Login;
  THTTPServerModuleRouterCaptivePortal Portal;
  THTTPServerModuleRedirect Redirect;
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
      Context.Services.Provide(Context.Lifetime.Make<TCaptivePortalModules>(*List));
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
    }
  };
}

} // namespace corvalin
