#include "cli/services.h"

#include "appliance/corvalincloudserver.h"
#include "appliance/serviceslots.h"
#include "cli/clisocketconfig.h"
#include "cli/corvalinsftpconfig.h"
#include "cli/sshhostkeyfile.h"
#include "cli/sshlistener.h"
#include "config/deviceidentity.h"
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
    // The SFTP view names its files after the device and tags configuration
    // dumps with its product code, as the web tools' backups.
    TSFTPHandlerFactory SFTP =
        [](TSSHServerThread& Connection, TConfigurator& Configurator, const std::string& User)
    {
      return std::make_unique<TCorvalinSSHCLISFTPServerHandler>(&Connection, Connection.GetLogPrefix(),
                                                                Configurator, User, DeviceIdentity().Serial,
                                                                DeviceIdentity().ProductCode);
    };
    auto& Listener = Context.Lifetime.Make<TSSHCLIListenerThread>(
        Context.Server.ServerName(), *Context.Configurator, *Context.AdminSettings,
        Context.Server.DNSResolver(), std::move(SFTP));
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
      // Without an address of tun0 nothing is bound: never every address.
      const std::string Address = GetInterfaceIPv4Str("tun0");
      if (!Address.empty() && Address != "0.0.0.0")
        Listener->AddListener(Address, SSHCLIPort, "", true);
    }
  };
}

} // namespace corvalin
