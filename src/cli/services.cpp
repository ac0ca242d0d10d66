#include "cli/services.h"

#include "appliance/corvalincloudserver.h"
#include "appliance/routerlocalservices.h"
#include "appliance/serviceslots.h"
#include "cli/clisocketconfig.h"
#include "cli/corvalinsftpconfig.h"
#include "cli/sshclilistenercontrol.h"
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
    // The integrated services' SSH CLI settings bind it, set its key and
    // colours; made after the listener, so the stop detaches it first.
    TSSHCLILocalService* Settings = nullptr;
    if (auto* Services = Context.Services.Find<TRouterLocalServices>())
      Settings = Services->GetSSHCLI();
    Context.Services.Provide(Context.Lifetime.Make<TSSHCLIListenerControl>(Listener, Settings));
    Listener.Start();
  };
  Slots.UpdateSSHHostKey = [](TServiceContext& Context)
  {
    auto* Control = Context.Services.Find<TSSHCLIListenerControl>();
    if (!Control)
      return;
    auto* Services = Context.Services.Find<TRouterLocalServices>();
    if (Services && !Services->GetSSHCLI()->GetHostkey().empty())
      Control->UpdateHostKey(Services->GetSSHCLI()->GetHostkey());
    else
      // A server without the integrated services keeps a key of its own.
      Control->UpdateHostKey(LoadOrCreateSSHHostKey(ConfigDirectory() + SSHHostKeyFileName));
  };
  Slots.BindCLIListener = [](TServiceContext& Context)
  {
    if (auto* Listener = Context.Services.Find<TCLISocketConfigListenerThread>())
    {
      Listener->AddListener(CLISocketAddress, CLISocketPort, "", true);
      Listener->Start();
    }
    // The integrated services bind SSH by their settings when the listeners
    // are bound; without them SSH answers on tun0's address only.
    if (Context.Services.Find<TRouterLocalServices>())
      return;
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
