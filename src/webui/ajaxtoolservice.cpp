/*
 * Builds the tool registry and the engines its tools share, each on first request. A provider
 * looks among the context's services first; finding nothing, it makes the object in the context's
 * lifetime and provides it, so later callers get the same one. The registry's provider calls the
 * other two and puts their results, null or not, into the environment the registry is built from.
 */
#include "webui/ajaxtoolservice.h"

#include "appliance/reboot.h"
#include "appliance/routerlansettings.h"
#include "appliance/serviceslots.h"
#include "config/configurator.h"
#include "config/configuratoraccess.h"
#include "dynamicrouting/zebratablesnapshots.h"
#include "routingcore/captureaccess.h"
#include "webui/ajaxcapturetool.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/ajaxwidgetthread.h"
#include "webui/configbackup.h"
#include "webui/firmwareupload.h"
#include "webui/messagebusservice.h"

namespace corvalin
{

TConfigBackup* ProvideConfigBackup(TServiceContext& Context)
{
  if (TConfigBackup* Existing = Context.Services.Find<TConfigBackup>())
    return Existing;
  if (!Context.Configurator)
    return nullptr;
  // The hook captures nothing, so it holds no reference to Context.
  auto& Backup =
      Context.Lifetime.Make<TConfigBackup>(*Context.Configurator, [](int32_t Seconds)
                                           { ScheduleReboot("Configuration restored", false, Seconds); });
  Context.Services.Provide(Backup);
  return &Backup;
}

TManualFirmwareUpdate* ProvideManualFirmwareUpdate(TServiceContext& Context)
{
  if (TManualFirmwareUpdate* Existing = Context.Services.Find<TManualFirmwareUpdate>())
    return Existing;
  IFirmwareUpdateSystem* System = Context.Services.Find<IFirmwareUpdateSystem>();
  if (!System)
    return nullptr;
  auto& Update = Context.Lifetime.Make<TManualFirmwareUpdate>(*System);
  Context.Services.Provide(Update);
  return &Update;
}

TAjaxToolRegistry& ProvideAjaxToolRegistry(TServiceContext& Context)
{
  if (TAjaxToolRegistry* Existing = Context.Services.Find<TAjaxToolRegistry>())
    return *Existing;
  TAjaxMessageHandler& Bus = ProvideAjaxMessageHandler(Context);
  // Made after the bus, so the stop ends every worker before the bus goes.
  auto& Threads = Context.Lifetime.Make<TAjaxWidgetThreads>();
  TConfiguratorAccess* Access = nullptr;
  if (Context.Configurator)
    Access = &Context.Lifetime.Make<TConfiguratorAccessOf<TConfigurator>>(*Context.Configurator);
  // The two empty members are Resolve and InterfaceAddress, which then fall back to the system's
  // lookups.
  TAjaxWidgetEnvironment Environment{Bus, Threads, Access, &TClockSource::Real(), {}, {}};
  Environment.Capture = Context.Services.Find<TCaptureAccess>();
  // The addresses are worked out anew at each call, so the LAN settings must live as long as the
  // registry.
  if (const auto* LAN = Context.Services.Find<TRouterLANSettings>())
    Environment.OwnAddresses = [LAN] { return LANOwnAddresses(*LAN); };
  Environment.RouteTables = Context.Services.Find<TZebraTableSnapshots>();
  Environment.Backup = ProvideConfigBackup(Context);
  Environment.FirmwareUpdate = ProvideManualFirmwareUpdate(Context);
  // The registry takes the environment by value: a field set after this line would not reach it.
  auto& Registry = Context.Lifetime.Make<TAjaxToolRegistry>(Environment);
  Context.Services.Provide(Registry);
  return Registry;
}

} // namespace corvalin
