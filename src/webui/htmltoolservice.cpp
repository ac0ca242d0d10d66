/*
 * Builds the HTML tool registry on the first call, publishes it among Context's services and
 * returns that same one afterwards. The environment is filled in completely before the registry is
 * made from it.
 */
#include "webui/htmltoolservice.h"

#include "appliance/serviceslots.h"
#include "config/configurator.h"
#include "config/configuratoraccess.h"
#include "webui/ajaxtoolservice.h"
#include "webui/firmwareupload.h"
#include "webui/htmltoolregistry.h"

namespace corvalin
{

THTMLToolRegistry& ProvideHTMLToolRegistry(TServiceContext& Context)
{
  if (THTMLToolRegistry* Existing = Context.Services.Find<THTMLToolRegistry>())
    return *Existing;
  THTMLToolEnvironment Environment;
  if (Context.Configurator)
    Environment.Configurator =
        &Context.Lifetime.Make<TConfiguratorAccessOf<TConfigurator>>(*Context.Configurator);
  Environment.Backup = ProvideConfigBackup(Context);
  Environment.FirmwareUpdate = ProvideManualFirmwareUpdate(Context);
  auto& Registry = Context.Lifetime.Make<THTMLToolRegistry>(Environment);
  // The hook keeps the updater by pointer, so the updater must live as long as the registry can
  // run it.
  if (TManualFirmwareUpdate* Update = Environment.FirmwareUpdate)
    Registry.SetBeforeCreate("localupdate", [Update] { Update->FreeSpaceForUpload(); });
  Context.Services.Provide(Registry);
  return Registry;
}

} // namespace corvalin
