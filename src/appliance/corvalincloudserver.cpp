/*
 * Builds the appliance's services around one master configuration object, loads the stored
 * configuration into them and takes them down again. Steps of other subsystems come in as optional
 * slots; each receives a context with the server, the lifetime manager, the registry and the
 * configuration objects, and finds earlier services through the registry. Creators call the
 * creators they depend on first and guard themselves with bits, so they can be called in any
 * number without building twice. CreateConfiguration has to run before steps that need the master
 * object, and the stop runs ShutdownServices before DestroyServices.
 */
#include "appliance/corvalincloudserver.h"

#include "appliance/childpublication.h"
#include "appliance/configfiles.h"
#include "appliance/localserviceacls.h"
#include "appliance/masterconfigobject.h"
#include "appliance/ntpaddresswatch.h"
#include "appliance/processactions.h"
#include "appliance/reboot.h"
#include "appliance/routerlocalservices.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/shutdownstep.h"
#include "config/adminsettings.h"
#include "config/adminusers.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/taskletmanager.h"

#include <unistd.h>

namespace corvalin
{

const TPropertyTable& TCorvalinCloudServer::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TCorvalinCloudServer, THTTPAppServer>("TCorvalinCloudServer").Build();
  return Table;
}

// Null when there is no application server or it is of another class.
TCorvalinCloudServer* GetCorvalinCloudServer()
{
  return dynamic_cast<TCorvalinCloudServer*>(GetAppServer());
}

TCorvalinCloudServer::TCorvalinCloudServer(const std::string& Name, bool WithMetadata, TServiceSlots Slots)
    : THTTPAppServer(Name, WithMetadata), FSlots(std::move(Slots))
{
}

// False for an empty slot, before anything is logged. Callers use this to leave a creation bit
// unset or to skip the message that a step has finished.
bool TCorvalinCloudServer::RunSlot(const TServiceStep& Step, const char* LogLine)
{
  if (!Step)
    return false;
  if (LogLine)
    EnterShutdownStep(LogLine);
  TServiceContext Current = Context();
  return RunServiceStep(Step, Current, LogLine);
}

// Built anew for each use because it holds plain pointers as they are now: before
// CreateConfiguration the master object in it is null, and a context kept from then would stay
// that way.
TServiceContext TCorvalinCloudServer::Context()
{
  return TServiceContext{*this,          LifetimeManager(),  FServices,
                         Configurator(), GetAdminSettings(), FMasterConfigObject.get()};
}

// Defined here, where TMasterConfigObject and TNTPAddressWatch are complete types: the header only
// declares them, and their unique_ptr members could not be destroyed there.
TCorvalinCloudServer::~TCorvalinCloudServer() = default;

void TCorvalinCloudServer::LogBanner()
{
  SetLogFileName(LogFilePath());
  CreateLogging();
  // Has to come before the banner and before CreateLocalServices, which passes the serial on.
  ReadDeviceIdentity();
  const TDeviceIdentity& Identity = DeviceIdentity();
  Log(lsInformational, "Corvalin " + Identity.ModelName + " - Serial: " + Identity.Serial +
                           " - Version: " + Identity.FirmwareVersion + "/" + Identity.ProgramVersion);
}

void TCorvalinCloudServer::CheckDefaultConfiguration()
{
  // Each call decides afresh. Once the default has been written, a further call finds
  // config-ng.xml filled and leaves the flag false.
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
  // Conversion goes before the default check. The other way round, a device holding just the
  // classic file would count as unconfigured, the default would be written to config-ng.xml, and
  // that file would then prevent the conversion.
  ConvertClassicConfiguration();
  CheckDefaultConfiguration();
  FMasterConfigObject = std::make_unique<TMasterConfigObject>();
  FMasterConfigObjectPublished.Publish(ProcessMasterConfigObject(), FMasterConfigObject.get());
  InitServices();
  FMasterConfigObject->SetAdminrights(GetAdminSettings());
  FMasterConfigObject->SetServer(this);
  // The storage is adopted before the configurator, so the configurator
  // goes first at the stop.
  std::unique_ptr<TConfigurator> Created = CreateConfigurator(FMasterConfigObject.get());
  Created->SetRightsGroups(GetAdminSettings()->GetGroups());
  Created->SetAutoSave(true);
  TConfigurationStorage& Storage =
      AdoptStorage(CreateConfigurationStorage(ConfigurationBasePath(), true, true));
  // A configuration that could not be read leaves the storage read-only: a
  // root user made for this run is never stored, so it gets no password file.
  TConfigurationStorage* StoragePointer = &Storage;
  // The storage is asked when the root user is handled, not now: it has not loaded yet, so its
  // read-only state is not settled. The captured pointer requires the storage to outlive this
  // callback's use.
  GetAdminSettings()->GetUsers()->SetRootUserSaved([StoragePointer]
                                                   { return !StoragePointer->GetReadOnly(); });
  TConfigurator& Configurator = AdoptConfigurator(std::move(Created));
  Configurator.SetStorage(&Storage);
  Configurator.Rebind();
  Configurator.Load(false);
  Configurator.Rebind();
}

void TCorvalinCloudServer::CreateSNMPServer()
{
  if (CreatedOnce(csSNMPAgent))
    return;
  // The bit is set only after the step reports that it ran, so an empty slot is tried again at the
  // next call.
  if (RunSlot(FSlots.CreateSNMPAgent))
    MarkCreatedOnce(csSNMPAgent);
}

void TCorvalinCloudServer::CreateLocalServices()
{
  CreateSNMPServer();
  if (CreatedOnce(csLocalServices))
    return;
  // Marked before the work, unlike the SNMP agent, so that a step below which calls back into this
  // method does not build a second set of services.
  MarkCreatedOnce(csLocalServices);
  TRouterLocalServices& Services = LifetimeManager().Make<TRouterLocalServices>();
  // The agent is looked up in the registry, which is why CreateSNMPServer runs first.
  Services.GetSNMP()->SetAgent(FServices.Find<ISNMPAgentControl>());
  Services.GetDNS()->SetPaths(DefaultDNSProxyPaths());
  Services.GetNTP()->SetConfigurationPath(DefaultNTPConfigurationPath());
  Services.GetHelmboard()->SetDeviceSerial(DeviceIdentity().Serial);
  Services.GetHelmboard()->SetStorage(HTTPSCertificateStorage());
  // Made after the services, so freeing in reverse order removes the publication while the
  // services it refers to still exist.
  LifetimeManager().Make<TChildPublication<TRouterLocalServices, TConfigurableObject>>(
      FMasterConfigObject.get(), Services, &TMasterConfigObject::SetRouterServices);
  // Provided before the slot runs, so that the dynamic routing step can find the services in the
  // registry.
  FServices.Provide(Services);
  RunSlot(FSlots.CreateDynamicRoutingSettings);
}

namespace
{

// The reboot the administrator asks for leaves time for the reply.
constexpr int32_t RebootDelaySeconds = 2;

} // namespace

// Two bits guard two parts: the settings are built once, while the firmware update step is tried
// again on later calls until it has run.
void TCorvalinCloudServer::CreateLoggingSettings()
{
  CreateLocalServices();
  // The logging and maintenance settings become the root's
  // RouterLoggingSettings; the health monitor hangs its object in.
  if (!CreatedOnce(csLoggingSettings))
  {
    MarkCreatedOnce(csLoggingSettings);
    TRouterLoggingLinks Links;
    Links.ServiceRules = &LocalServiceRules();
    if (TRouterLocalServices* Services = FServices.Find<TRouterLocalServices>())
      Links.SNMP = Services->GetSNMP();
    Links.PacketFilter = true;
    Links.TimeZone.Apply = true;
    // The pointer is taken once, here. Settings created before the configuration would keep a null
    // storage, and the reboot would then skip the read-only step.
    TConfigurationStorage* RunningStorage = Storage();
    Links.Reboot = [RunningStorage]
    {
      if (RunningStorage)
      {
        // From here until the delayed reboot nothing more is stored. The lock keeps the switch
        // from falling into the middle of work done under it.
        TLockGuard Guard(RunningStorage->Lock());
        RunningStorage->SetReadOnly(true);
      }
      ScheduleReboot("Reboot requested by the administrator", true, RebootDelaySeconds);
    };
    TRouterLoggingSettings& Settings = LifetimeManager().Make<TRouterLoggingSettings>(std::move(Links));
    Settings.Start();
    LifetimeManager().Make<TChildPublication<TRouterLoggingSettings, TConfigurableObject>>(
        FMasterConfigObject.get(), Settings, &TMasterConfigObject::SetRouterLoggingSettings);
    FServices.Provide(Settings);
  }
  // The firmware update driver, their child.
  if (CreatedOnce(csFirmwareUpdates))
    return;
  if (RunSlot(FSlots.CreateFirmwareUpdates))
    MarkCreatedOnce(csFirmwareUpdates);
}

// Pulls in the whole chain: logging settings, then local services, then the SNMP agent, each
// skipped if already created.
void TCorvalinCloudServer::CreateHealthThread()
{
  CreateLoggingSettings();
  if (CreatedOnce(csHealthThread))
    return;
  if (RunSlot(FSlots.CreateHealthThread))
    MarkCreatedOnce(csHealthThread);
}

void TCorvalinCloudServer::CreateResolvers()
{
  if (CreatedOnce(csResolvers))
    return;
  TServiceContext Step = Context();
  // Both results are taken before they are combined; joining the calls with || would skip the
  // route resolver whenever the ARP resolver started.
  const bool ARP = RunServiceStep(FSlots.CreateARPResolver, Step, "Starting ARP resolver thread");
  const bool Route = RunServiceStep(FSlots.CreateRouteResolver, Step, "Starting route resolver thread");
  // One bit covers both resolvers: if either step ran, later calls start neither.
  if (ARP || Route)
    MarkCreatedOnce(csResolvers);
}

void TCorvalinCloudServer::CreateDNSResolver()
{
  if (Created(hmDNSResolver))
    return;
  // The server address is set before the thread that resolves through it is created.
  SetDNSServer("172.23.0.1");
  Log(lsInformational, "Creating DNS Resolver");
  CreateDNSResolverThread();
  MarkCreated(hmDNSResolver);
}

// The router's own creators are not guarded: they run for every request.
void TCorvalinCloudServer::CreateConfigToolsModule()
{
  CreateHTTPModule(hmConfigTools);
}

void TCorvalinCloudServer::CreateAjaxConfigModule()
{
  // The AJAX message handler, the router AJAX configuration processor and
  // the AJAX configurator module.
  CreateHTTPModule(hmAjaxConfig);
}

void TCorvalinCloudServer::CreateAjaxConfigToolsModule()
{
  CreateHTTPModule(hmAjaxConfigTools);
}

// True means that a slot was there to call, not that the step produced a module for Bit.
bool TCorvalinCloudServer::CreateHTTPModule(uint16_t Bit)
{
  if (!FSlots.CreateHTTPModule)
    return false;
  TServiceContext Step = Context();
  FSlots.CreateHTTPModule(Step, Bit);
  return true;
}

bool TCorvalinCloudServer::LoadCABundle()
{
  TServiceContext Step = Context();
  // Without a slot there is nothing to load, which counts as success; only a step that ran can
  // report failure.
  return !FSlots.LoadCABundle || FSlots.LoadCABundle(Step);
}

void TCorvalinCloudServer::CreateSessionList()
{
  RunSlot(FSlots.CreateSessionList);
}

void TCorvalinCloudServer::CreateFileCaches()
{
  RunSlot(FSlots.CreateFileCaches);
}

void TCorvalinCloudServer::CreateHTTPListener()
{
  RunSlot(FSlots.CreateHTTPListener);
}

void TCorvalinCloudServer::StartHTTPListener()
{
  RunSlot(FSlots.StartHTTPListener);
}

void TCorvalinCloudServer::CreateSSHCLIListener()
{
  if (Created(hmSSHCLI))
    return;
  // The CLI's prerequisites are created even if its own slot turns out to be empty.
  CreateDNSResolver();
  CreateLocalServices();
  if (RunSlot(FSlots.CreateSSHCLIListener, "Starting CLI server"))
    MarkCreated(hmSSHCLI);
}

void TCorvalinCloudServer::Heartbeat()
{
  RunSlot(FSlots.Heartbeat);
}

// Pauses before each question, so even tunnels already gone cost one interval. With 5 polls of
// 1000 ms, tunnels gone at the third question end the wait after 3000 ms; if they never go, it
// returns after 5000 ms and the stop continues regardless.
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

void TCorvalinCloudServer::StartNTPAddressWatch()
{
  // The watch needs started services and a configurator to work on; a call that comes too early or
  // a second time changes nothing.
  if (FNTPAddressWatch || (State() != asServicesStarted && State() != asRunning) || !Configurator())
    return;
  TRouterLocalServices* Services = FServices.Find<TRouterLocalServices>();
  if (!Services)
    return;
  try
  {
    FNTPAddressWatch =
        std::make_unique<TNTPAddressWatch>(GetTaskletManager(), *Configurator(), *Services->GetNTP());
  }
  catch (const std::exception& E)
  {
    // The daemon goes on without the watch. The pointer is still null, so a later call may try
    // again.
    LogInternalException("6F2A0C91D4B83E57", E);
  }
}

void TCorvalinCloudServer::StopNTPAddressWatch()
{
  // Keeps the shutdown step from being entered twice, since both ShutdownServices and
  // DestroyServices call this.
  if (!FNTPAddressWatch)
    return;
  EnterShutdownStep("Stopping NTP address watch");
  // Waits for a run under way, which holds the configurator's lock at most.
  FNTPAddressWatch.reset();
}

void TCorvalinCloudServer::ShutdownServices()
{
  // Before the services it applies go, and while the scheduler still runs.
  StopNTPAddressWatch();
  if (RunSlot(FSlots.ShutdownTunnelListener, "Shutting down tunnel listener"))
    Log(lsInformational, "Tunnel listener is shut down");

  // Waiting makes sense only if the disconnect step ran and there is a way to ask for the result;
  // otherwise the stop goes straight on.
  if (RunSlot(FSlots.DisconnectTunnels, "Disconnecting running tunnels") && FSlots.AllTunnelsDisconnected)
  {
    TServiceContext Step = Context();
    WaitForTunnelsToDisconnect([&] { return FSlots.AllTunnelsDisconnected(Step); },
                               [](uint32_t Ms) { HostActions().Sleep(Ms); });
  }

  // The base class's services go after the tunnel listener and tunnels, and before the scheduled
  // jobs, the ACL processor and the session pool.
  THTTPAppServer::ShutdownServices();

  try
  {
    Log(lsInformational, "Shutting down Corvalin services");
    if (RunSlot(FSlots.StopScheduledJobs, "Stopping scheduled Tasks"))
      Log(lsInformational, "Stopped scheduled Tasks");
    RunSlot(FSlots.FreeACLProcessor, "Freeing ACL processor");
    RunSlot(FSlots.FreeTunnelSessionPool, "Freeing Tunnel SSL Session Pool");
  }
  catch (const std::exception& E)
  {
    // An exception from these last steps is logged and ends the process here instead of travelling
    // up to the caller.
    LogInternalException("B3E61D0A7C2F4958", E);
    EndProcessNow(0, 1000);
  }
}

void TCorvalinCloudServer::DestroyServices()
{
  // Repeated for a stop that did not pass through ShutdownServices: the watch holds a reference to
  // the NTP service, which is freed below.
  StopNTPAddressWatch();
  // The registry holds references into what the lifetime manager frees now.
  FServices.Clear();
  THTTPAppServer::DestroyServices();
}

} // namespace corvalin
