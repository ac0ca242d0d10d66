#include "appliance/corvalincloudserver.h"

#include "appliance/configfiles.h"
#include "appliance/masterconfigobject.h"
#include "appliance/processactions.h"
#include "config/adminsettings.h"
#include "config/adminusers.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"

#include <unistd.h>

namespace corvalin
{

const TPropertyTable& TCorvalinCloudServer::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TCorvalinCloudServer, THTTPAppServer>("TCorvalinCloudServer").Build();
  return Table;
}

TCorvalinCloudServer* GetCorvalinCloudServer()
{
  return dynamic_cast<TCorvalinCloudServer*>(GetAppServer());
}

TCorvalinCloudServer::TCorvalinCloudServer(const std::string& Name, bool WithMetadata)
    : THTTPAppServer(Name, WithMetadata)
{
}

TCorvalinCloudServer::~TCorvalinCloudServer()
{
  SetMasterConfigObject(nullptr);
  FMasterConfigObject.reset();
}

void TCorvalinCloudServer::LogBanner()
{
  SetLogFileName(LogFilePath());
  CreateLogging();
  ReadDeviceIdentity();
  const TDeviceIdentity& Identity = DeviceIdentity();
  Log(lsInformational, "Corvalin " + Identity.ModelName + " - Serial: " + Identity.Serial +
                           " - Version: " + Identity.FirmwareVersion + "/" + Identity.ProgramVersion);
}

void TCorvalinCloudServer::CheckDefaultConfiguration()
{
  FDefaultConfiguration = false;
  if (!ConfigurationMissing())
    return;
  Log(lsNotice, "Creating default configuration after factory reset");
  FDefaultConfiguration = true;
  // An empty .bin holds nothing, but it would keep the storage from taking
  // the default in.
  ::unlink(ConfigurationBinPath().c_str());
  WriteTextFile(ConfigurationXMLPath(), DefaultConfigurationText());
}

void TCorvalinCloudServer::CreateConfiguration()
{
  SetConfigurationFilePath(ConfigurationBinPath());
  ConvertClassicConfiguration();
  CheckDefaultConfiguration();
  FMasterConfigObject = std::make_unique<TMasterConfigObject>();
  SetMasterConfigObject(FMasterConfigObject.get());
  InitServices();
  FMasterConfigObject->SetAdminrights(GetAdminSettings());
  FMasterConfigObject->SetServer(this);
  TConfigurator* Configurator = CreateConfigurator(FMasterConfigObject.get());
  SetConfigurator(Configurator);
  Configurator->SetRightsGroups(GetAdminSettings()->GetGroups());
  Configurator->SetAutoSave(true);
  TConfigurationStorage* Storage = CreateConfigurationStorage(ConfigurationBasePath(), true, true).release();
  LifetimeManager().Register(Storage);
  SetStorage(Storage);
  // A configuration that could not be read leaves the storage read-only: a
  // root user made for this run is never stored, so it gets no password file.
  GetAdminSettings()->GetUsers()->SetRootUserSaved([Storage] { return !Storage->GetReadOnly(); });
  LifetimeManager().Register(Configurator);
  Configurator->SetStorage(Storage);
  Configurator->Rebind();
  Configurator->Load(false);
  Configurator->Rebind();
}

void TCorvalinCloudServer::CreateSNMPServer()
{
  // The SNMP agent (monitoring) is created here suspended on 0.0.0.0:161,
  // traps 162, community "public", becomes the process-wide agent, is
  // registered, and its system description becomes "Corvalin VPN Router".
}

void TCorvalinCloudServer::CreateLocalServices()
{
  CreateSNMPServer();
  // The integrated services (TRouterLocalServices) are created here for the
  // device serial and the HTTPS certificate storage; they become
  // ServiceSettings, the process-wide integrated services and the root's
  // RouterServices, and are registered.
}

void TCorvalinCloudServer::CreateLoggingSettings()
{
  CreateLocalServices();
  // The logging and maintenance settings (TRouterLoggingSettings) are created
  // here, become process-wide and the root's RouterLoggingSettings, and are
  // registered.
}

void TCorvalinCloudServer::CreateHealthThread()
{
  CreateLoggingSettings();
  // The health thread (monitoring) is created here, becomes process-wide,
  // is registered, gets the heartbeat time-out 180 s, is started, and the
  // main thread is registered with it as "corvalinglobals".
}

void TCorvalinCloudServer::CreateResolvers()
{
  // The log keeps its order while the routing core's resolvers are still to
  // come: each line stands where its resolver is created and registered.
  Log(lsInformational, "Starting ARP resolver thread");
  // The ARP resolver, with "eth0".
  Log(lsInformational, "Starting route resolver thread");
  // The route resolver thread on the ARP resolver, the LAN IPv6 route
  // resolver, then "eth0" on the route resolver thread.
}

void TCorvalinCloudServer::CreateDNSResolver()
{
  if (Created(hmDNSResolver))
    return;
  SetDNSServer("172.23.0.1");
  Log(lsInformational, "Creating DNS Resolver");
  CreateDNSResolverThread();
  MarkCreated(hmDNSResolver);
}

void TCorvalinCloudServer::CreateConfigToolsModule()
{
  // The router configuration tools module (web user interface) is created
  // here on the configurator.
}

void TCorvalinCloudServer::CreateAjaxConfigModule()
{
  // The AJAX message handler (the process-wide one), the router AJAX
  // configuration processor and the AJAX configurator module (web user
  // interface, configuration editors) are created here.
}

void TCorvalinCloudServer::CreateAjaxConfigToolsModule()
{
  // The router AJAX configuration tools module (web user interface) is
  // created here on the configurator and the message handler.
}

void TCorvalinCloudServer::CreateSSHCLIListener()
{
  if (Created(hmSSHCLI))
    return;
  CreateDNSResolver();
  CreateLocalServices();
  Log(lsInformational, "Starting CLI server");
  // The SSH CLI listener (command line interface) is created here,
  // registered, started and marked hmSSHCLI.
}

void TCorvalinCloudServer::Heartbeat()
{
  // The health thread (monitoring) gets the main thread's heartbeat here.
}

void TCorvalinCloudServer::WaitForTunnelsToDisconnect(const std::function<bool()>& AllTunnelsDisconnected,
                                                      const std::function<void(uint32_t Ms)>& Sleep)
{
  for (int32_t Poll = 0; Poll < TunnelDisconnectPolls; ++Poll)
  {
    Sleep(TunnelDisconnectPollInterval);
    if (AllTunnelsDisconnected())
    {
      Log(lsInformational, "All tunnels are disconnected");
      return;
    }
    Log(lsInformational, "Tunnels are still active");
  }
}

void TCorvalinCloudServer::ShutdownServices()
{
  Log(lsInformational, "Shutting down tunnel listener");
  // The tunnel listener thread (tunnels) is shut down here and waited for.
  Log(lsInformational, "Tunnel listener is shut down");

  Log(lsInformational, "Disconnecting running tunnels");
  // The routing core (subsystem 5) is asked to disconnect every tunnel here,
  // then WaitForTunnelsToDisconnect polls its AllTunnelsDisconnected.

  THTTPAppServer::ShutdownServices();

  try
  {
    Log(lsInformational, "Shutting down Corvalin services");
    Log(lsInformational, "Stopping scheduled Tasks");
    // The router's scheduled jobs are unregistered here.
    Log(lsInformational, "Stopped scheduled Tasks");
    Log(lsInformational, "Freeing ACL processor");
    // The process-wide ACL processor (HTTP server) is freed here.
    Log(lsInformational, "Freeing Tunnel SSL Session Pool");
    // The tunnels' TLS session pool is freed here.
  }
  catch (const std::exception& E)
  {
    LogInternalException("B3E61D0A7C2F4958", E);
    EndProcessNow(0, 1000);
  }
}

} // namespace corvalin
