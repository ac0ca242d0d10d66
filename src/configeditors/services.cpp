/*
 * Builds the web modules of the configuration editors when the server asks for them, one host mode
 * bit at a time. InstallConfigEditorsServices puts a handler in the slot that tries the AJAX side,
 * then the HTML side, then the handler that was there before. Objects are made in the context's
 * lifetime, and those that others need are published in its services, where later calls find them.
 * That lookup keeps the two configurators from being made twice and lets them share one login
 * throttle, whichever comes first.
 */
#include "configeditors/services.h"

#include "appliance/corvalincloudserver.h"
#include "appliance/httpappserver.h"
#include "appliance/serviceslots.h"
#include "config/adminsettings.h"
#include "configeditors/ajaxconfigmodules.h"
#include "configeditors/ajaxmessagebusadapter.h"
#include "configeditors/htmlconfigmodule.h"
#include "configeditors/htmlconfigurator.h"
#include "configeditors/routerajaxconfigprocessor.h"
#include "foundation/taskletmanager.h"
#include "httpserver/httpserverlistener.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/ajaxtoolservice.h"
#include "webui/htmltoolregistry.h"
#include "webui/htmltoolservice.h"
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
  // Checked for every bit, so the code below can dereference all of these. False lets the caller
  // go on to the next handler.
  if (!Listener || !Context.Configurator || !Context.AdminSettings || !Context.AdminSettings->GetUsers())
    return false;
  if (Bit == hmAjaxConfig)
  {
    // A repeated request counts as served: a second processor would have its own throttle and
    // notice flag.
    if (Context.Services.Find<TRouterAjaxConfigProcessor>())
      return true;
    // The bus adapter comes first because the processor is given its address.
    auto& Bus = Context.Lifetime.Make<TAjaxMessageBusAdapter>(ProvideAjaxMessageHandler(Context));
    auto& Processor = Context.Lifetime.Make<TRouterAjaxConfigProcessor>(
        *Context.Configurator, *Context.AdminSettings->GetUsers(), &Bus);
    Processor.SetTasklets(&GetTaskletManager());
    // From here on CreateHTMLConfigModule can find the processor and use its throttle.
    Context.Services.Provide(Processor);
    Listener->VirtualHosts().RegisterModule(Context.Lifetime.Make<THTTPServerModuleAjaxConfig>(Processor));
    return true;
  }
  if (Bit == hmConfigTools)
  {
    if (Context.Services.Find<THTMLToolRegistry>())
      return true;
    THTMLToolRegistry& Registry = ProvideHTMLToolRegistry(Context);
    // The runner keeps a reference to the registry, not a copy, so the registry must live as long
    // as the module that holds the runner.
    TAjaxToolRunner Runner = [&Registry](const std::string& Name, const std::string& User,
                                         THTTPConnection& Request, std::string& Page)
    { return Registry.RunTool(Name, User, Request, Page); };
    Listener->VirtualHosts().RegisterModule(Context.Lifetime.Make<THTTPServerModuleAjaxConfigTools>(
        THTTPServerModuleAjaxConfigTools::tkHTMLTools, std::move(Runner)));
    return true;
  }
  if (Bit == hmAjaxConfigTools || Bit == hmAjaxWidgets)
  {
    const auto Kind = Bit == hmAjaxConfigTools ? THTTPServerModuleAjaxConfigTools::tkTools
                                               : THTTPServerModuleAjaxConfigTools::tkWidgets;
    TAjaxToolRegistry& Registry = ProvideAjaxToolRegistry(Context);
    // Kind is captured by value, since the local is gone when a request arrives. It picks between
    // tools and widgets, which share one registry.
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

// The HTML configurator and its module "config". Failed logins count in the
// AJAX configurator's throttle whichever of the two is made first.
bool CreateHTMLConfigModule(TServiceContext& Context, uint16_t Bit)
{
  auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
  // This bit belongs to CreateAjaxModule. Here it only gives an HTML configurator made earlier the
  // new processor's throttle, and false says that no module was made.
  if (Bit == hmAjaxConfig)
  {
    auto* Web = Context.Services.Find<TWebConfigurator>();
    auto* Processor = Context.Services.Find<TRouterAjaxConfigProcessor>();
    if (Web && Processor)
      Web->SetThrottle(&Processor->Throttle());
    return false;
  }
  if (Bit != hmConfig || !Listener || !Context.Configurator || !Context.AdminSettings)
    return false;
  if (Context.Services.Find<TWebConfigurator>())
    return true;
  auto& Web = Context.Lifetime.Make<TWebConfigurator>(*Context.Configurator, *Context.AdminSettings,
                                                      "Corvalin Helmboard web administration");
  // The other order: the processor is already there, so its throttle is taken over at once. If it
  // comes later, the branch for hmAjaxConfig above does this.
  if (auto* Processor = Context.Services.Find<TRouterAjaxConfigProcessor>())
    Web.SetThrottle(&Processor->Throttle());
  Context.Services.Provide(Web);
  Listener->VirtualHosts().RegisterModule(
      Context.Lifetime.Make<THTTPServerModuleConfig>(Web, Context.Server.WebRoot()));
  return true;
}

} // namespace

void InstallConfigEditorsServices(TServiceSlots& Slots)
{
  // This fills other slots and does not touch CreateHTTPModule.
  InstallRouterHTTPModules(Slots);
  // The slot serves every subsystem's web modules: bits that are not ours
  // go on to whoever filled it before.
  Slots.CreateHTTPModule =
      [Previous = std::move(Slots.CreateHTTPModule)](TServiceContext& Context, uint16_t Bit)
  {
    // The AJAX side must run first, so that the throttle can be linked in the same call.
    const bool Made = CreateAjaxModule(Context, Bit);
    // The HTML side stands left of "||" so that it runs even when Made is true. With the operands
    // swapped, hmAjaxConfig would skip the linking of the throttle.
    if (CreateHTMLConfigModule(Context, Bit) || Made)
      return;
    // Also reached for a bit handled above when a needed object, such as the listener, was absent.
    if (Previous)
      Previous(Context, Bit);
  };
}

} // namespace corvalin
