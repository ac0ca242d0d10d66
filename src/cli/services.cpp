#include "cli/services.h"

#include "appliance/serviceslots.h"
#include "cli/clisocketconfig.h"

namespace corvalin
{

void InstallCLIServices(TServiceSlots& Slots)
{
  Slots.CreateCLISocketListener = [](TServiceContext& Context)
  {
    if (!Context.Configurator || !Context.AdminSettings)
      return;
    Context.Services.Provide(
        Context.Lifetime.Make<TCLISocketConfigListenerThread>(*Context.Configurator, *Context.AdminSettings));
  };
  Slots.BindCLIListener = [](TServiceContext& Context)
  {
    auto* Listener = Context.Services.Find<TCLISocketConfigListenerThread>();
    if (!Listener)
      return;
    Listener->AddListener(CLISocketAddress, CLISocketPort, "", true);
    Listener->Start();
  };
}

} // namespace corvalin
