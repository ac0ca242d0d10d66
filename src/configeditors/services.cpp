#include "configeditors/services.h"

#include "appliance/httpappserver.h"
#include "appliance/serviceslots.h"
#include "config/adminsettings.h"
#include "configeditors/ajaxconfigmodules.h"
#include "configeditors/ajaxmessagebusadapter.h"
#include "configeditors/routerajaxconfigprocessor.h"
#include "foundation/taskletmanager.h"
#include "httpserver/httpserverlistener.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/ajaxtoolservice.h"
#include "webui/messagebusservice.h"

namespace corvalin
{

namespace
{

// The AJAX configurator and its modules on the server's hosts, with the web
// UI's message bus (made here when nobody made it before).
bool CreateAjaxModule(TServiceContext& Context, uint16_t Bit)
{
  auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
  if (!Listener || !Context.Configurator || !Context.AdminSettings || !Context.AdminSettings->GetUsers())
    return false;
  if (Bit == hmAjaxConfig)
  {
    if (Context.Services.Find<TRouterAjaxConfigProcessor>())
      return true;
    auto& Bus = Context.Lifetime.Make<TAjaxMessageBusAdapter>(ProvideAjaxMessageHandler(Context));
    auto& Processor = Context.Lifetime.Make<TRouterAjaxConfigProcessor>(
        *Context.Configurator, *Context.AdminSettings->GetUsers(), &Bus);
    Processor.SetTasklets(&GetTaskletManager());
    Context.Services.Provide(Processor);
    Listener->VirtualHosts().RegisterModule(Context.Lifetime.Make<THTTPServerModuleAjaxConfig>(Processor));
    return true;
  }
  if (Bit == hmAjaxConfigTools || Bit == hmAjaxWidgets)
  {
    const auto Kind = Bit == hmAjaxConfigTools ? THTTPServerModuleAjaxConfigTools::tkTools
                                               : THTTPServerModuleAjaxConfigTools::tkWidgets;
    TAjaxToolRegistry& Registry = ProvideAjaxToolRegistry(Context);
    TAjaxToolRunner Runner = [&Registry, Kind](const std::string& Name, const std::string& User,
                                               THTTPConnection& Request, std::string& Page)
    {
      return Kind == THTTPServerModuleAjaxConfigTools::tkTools
                 ? Registry.RunTool(Name, User, Request, Page)
                 : Registry.RunWidget(Name, User, Request, Page);
    };
    Listener->VirtualHosts().RegisterModule(
        Context.Lifetime.Make<THTTPServerModuleAjaxConfigTools>(Kind, std::move(Runner)));
    return true;
  }
  return false;
}

} // namespace

void InstallConfigEditorsServices(TServiceSlots& Slots)
{
  InstallRouterHTTPModules(Slots);
  // The slot serves every subsystem's web modules: bits that are not ours
  // go on to whoever filled it before.
  Slots.CreateHTTPModule =
      [Previous = std::move(Slots.CreateHTTPModule)](TServiceContext& Context, uint16_t Bit)
  {
    if (!CreateAjaxModule(Context, Bit) && Previous)
      Previous(Context, Bit);
  };
}

} // namespace corvalin
