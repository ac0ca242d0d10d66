#include "cli/services.h"

#include "appliance/corvalincloudserver.h"
#include "appliance/serviceslots.h"
#include "cli/clisocketconfig.h"
#include "cli/sshhostkeyfile.h"
#include "cli/sshlistener.h"
#include "foundation/interfaceinfo.h"
#include "foundation/programpaths.h"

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
  Slots.CreateSSHCLIListener = [](TServiceContext& Context)
  {
    if (!Context.Configurator || !Context.AdminSettings)
      return;
    auto& Listener =
        Context.Lifetime.Make<TSSHCLIListenerThread>(Context.Server.ServerName(), *Context.Configurator,
                                                     *Context.AdminSettings, Context.Server.DNSResolver());
    Context.Services.Provide(Listener);
    Listener.Start();
  };
  Slots.UpdateSSHHostKey = [](TServiceContext& Context)
  {
    // The integrated services' host key setting takes this place once it
    // exists; until then the device keeps a key of its own.
    if (auto* Listener = Context.Services.Find<TSSHCLIListenerThread>())
      Listener->UpdateHostKey(LoadOrCreateSSHHostKey(ConfigDirectory() + SSHHostKeyFileName));
  };
  Slots.BindCLIListener = [](TServiceContext& Context)
  {
    if (auto* Listener = Context.Services.Find<TCLISocketConfigListenerThread>())
    {
      Listener->AddListener(CLISocketAddress, CLISocketPort, "", true);
      Listener->Start();
    }
    // SSH answers on the VPN side only, on tun0's address, until the
    // integrated services bind it by their own settings.
    if (auto* Listener = Context.Services.Find<TSSHCLIListenerThread>())
    {
      const std::string Address = GetInterfaceIPv4Str("tun0");
      if (!Address.empty())
        Listener->AddListener(Address, SSHCLIPort, "", true);
    }
  };
}

} // namespace corvalin
