// The fixed order in which the appliance's services come up: the bootstrap,
// the router services and the binding of the listeners.
#include "appliance/corvalincloudserver.h"

#include "appliance/dynamicroutingcontrol.h"
#include "appliance/hubwaninterface.h"
#include "appliance/kerneltunables.h"
#include "appliance/linkcontrol.h"
#include "appliance/masterconfigobject.h"
#include "appliance/ntprouterlocalservice.h"
#include "appliance/processactions.h"
#include "appliance/routerconfigurationstatus.h"
#include "appliance/routerlansettings.h"
#include "appliance/routerlocalservices.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/routerscheduledtasks.h"
#include "appliance/routervlans.h"
#include "appliance/socketlimit.h"
#include "config/adminsettings.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/dnsresolver.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/systemcommands.h"
#include "foundation/systeminfo.h"
#include "foundation/taskletmanager.h"

namespace corvalin
{

namespace
{

void ClearCache(const std::string& Directory, const char* Message)
{
  if (!DirectoryExists(Directory))
    return;
  Log(lsInformational, Message);
  DeleteDirectoryTree(Directory);
}

// The thread watching the LAN port; a failure here costs only the link
// lines, so the start goes on.
TLinkControlThread* CreateLinkControl(TServiceContext& Context)
{
  try
  {
    TLinkControlThread& Thread = Context.Lifetime.Make<TLinkControlThread>();
    Context.Services.Provide(Thread);
    Thread.WatchInterface("eth0", "[LAN] Port");
    return &Thread;
  }
  catch (const std::exception& E)
  {
    Log(lsError, E.what());
    return nullptr;
  }
}

// A settings object as a child of the configuration root for the object's
// life: adopted after the object, so the stop takes it back first.
class TRootChild
{
public:
  using TSetter = void (TMasterConfigObject::*)(TConfigurableObject*);
  TRootChild(TMasterConfigObject* Master, TConfigurableObject& Child, TSetter Setter)
      : FMaster(Master), FChild(Child), FSetter(Setter)
  {
    if (!FMaster)
      return;
    Child.SetOwner(FMaster);
    (FMaster->*FSetter)(&Child);
  }
  ~TRootChild()
  {
    if (!FMaster)
      return;
    (FMaster->*FSetter)(nullptr);
    FChild.SetOwner(nullptr);
  }
  TRootChild(const TRootChild&) = delete;
  TRootChild& operator=(const TRootChild&) = delete;

private:
  TMasterConfigObject* FMaster;
  TConfigurableObject& FChild;
  TSetter FSetter;
};

// The routing settings own the VLAN list and provide it; without them the
// LAN's VLAN references get a list of their own.
TVLANCollection& VLANCollection(TServiceContext& Context)
{
  if (TVLANCollection* VLANs = Context.Services.Find<TVLANCollection>())
    return *VLANs;
  TVLANCollection& VLANs = Context.Lifetime.Make<TVLANCollection>();
  Context.Services.Provide(VLANs);
  return VLANs;
}

} // namespace

void TCorvalinCloudServer::LoadApplying()
{
  TAdminUserList* Users = GetAdminSettings()->GetUsers();
  const bool HadRoot = Users->FindUser("root") != nullptr;
  Configurator()->Rebind();
  Configurator()->Load(true);
  // A root user the load had to create got a random password; unsaved, the
  // next start would make another one.
  if (!HadRoot && Users->FindUser("root"))
    Configurator()->Save();
}

void TCorvalinCloudServer::Bootstrap()
{
  SetWebpath(WebDirectory());

  // The jobs' owners assign their work during the start-up.
  FServices.Provide(LifetimeManager().Make<TRouterScheduledTasks>(GetTaskletManager()));
  CreateSNMPServer();
  CreateLoggingSettings();
  CreateHealthThread();

  Configurator()->Rebind();
  Configurator()->Load(false);
  if (const TRouterLoggingSettings* Logging = FServices.Find<TRouterLoggingSettings>())
    Log(lsInformational, "Router name: " + Logging->GetRouterName());

  IncreaseSocketLimit(SocketLimit);
  SetRouterConfigurationStatus(rcConfiguredLocked);

  Log(lsInformational, "Loading TLS Diffie-Hellman parameters");
  LoadTLSDHParameters();

  CreateDNSResolver();

  Log(lsInformational, "Setting network performance parameters");
  WriteNetworkTunables(MemorySizes().TotalMiB, MemorySizes().SocketBufferSize);

  ClearCache(WanFirmwareDirectory(), "Clearing WAN firmware image cache");
  ClearCache(WwanImagesCacheDirectory(), "Clearing old WAN firmware image cache");

  TServiceContext Step = Context();
  RunServiceStep(FSlots.CreateStatisticsWriter, Step);
  RunServiceStep(FSlots.CreateInterfaceStatsModule, Step);
  RunServiceStep(FSlots.CreateVPNCertificates, Step);
  RunServiceStep(FSlots.CreateTunnelListener, Step);
  RunServiceStep(FSlots.CreateRoutingSettings, Step);
  RunServiceStep(FSlots.CreateTunnelList, Step);
  CreateResolvers();
  TLinkControlThread* LinkControl = FServices.Find<TLinkControlThread>();
  if (!LinkControl)
    LinkControl = CreateLinkControl(Step);
  Heartbeat();
  Heartbeat();
  TLANSettingsLinks Links;
  if (FSlots.LinkLANSettings)
    FSlots.LinkLANSettings(Step, Links);
  // The web administration's certificate follows the LAN address and host
  // name (renewed at its next apply).
  Links.UpdateCertificateHostName = [this](const std::string& Name)
  {
    if (TRouterLocalServices* Services = FServices.Find<TRouterLocalServices>())
      Services->GetHelmboard()->SetCertificateHostNames(Name);
  };
  Links.StopRoutingDaemons = [this]
  {
    if (auto* DynamicRouting = FServices.Find<IDynamicRoutingControl>())
      DynamicRouting->StopDaemons();
  };
  Links.RequestDaemonReapply = [this]
  {
    if (auto* DynamicRouting = FServices.Find<IDynamicRoutingControl>())
      DynamicRouting->RequestDaemonReapply();
  };
  if (!FServices.Find<TRouterLANSettings>())
  {
    TLANSettingsPaths Paths = DefaultLANSettingsPaths();
    Paths.BootId = CurrentBootId();
    TRouterLANSettings& LAN =
        Step.Lifetime.Make<TRouterLANSettings>(VLANCollection(Step), Links, Paths, Links.Tasklets);
    Step.Lifetime.Make<TRootChild>(Step.Master, LAN, &TMasterConfigObject::SetLANSettings);
    FServices.Provide(LAN);
  }
  Heartbeat();
  RunServiceStep(FSlots.CreateVPNClientSettings, Step);
  Heartbeat();
  if (LinkControl && LinkControl->Suspended())
    LinkControl->Start();
  RunServiceStep(FSlots.CreateTrafficAccounting, Step);
  RunServiceStep(FSlots.CreateQoSTemplates, Step);
  Heartbeat();
  Heartbeat();
  if (DeviceIdentity().HasSecondEthernetPort && !FServices.Find<TRouterWANInterface>())
  {
    TRouterWANInterface& WAN = Step.Lifetime.Make<TRouterWANInterface>(Links.Resolvers, LinkControl);
    Step.Lifetime.Make<TRootChild>(Step.Master, WAN, &TMasterConfigObject::SetWANSettings);
    FServices.Provide(WAN);
  }
  Heartbeat();

  LoadApplying();
  RunServiceStep(FSlots.CreateCLISocketListener, Step);
}

void TCorvalinCloudServer::StartRouterServices()
{
  StartRouterServiceThreads();
  StartListener();
}

void TCorvalinCloudServer::StartRouterServiceThreads()
{
  TServiceContext Step = Context();
  RunServiceStep(FSlots.CreateRouterHTTPModules, Step, "Creating router HTTP/HTTPS server modules");
  RunServiceStep(FSlots.RegisterRouterHTTPModules, Step, "Registering router HTTP/HTTPS server modules");

  LoadApplying();
  Heartbeat();

  RunServiceStep(FSlots.CreateTunnelEngine, Step);
  RunServiceStep(FSlots.CreateRoutingCore, Step);
  RunServiceStep(FSlots.ApplyQoSDefaults, Step);
  TRouterLANSettings* LAN = FServices.Find<TRouterLANSettings>();
  if (TVLANCollection* VLANs = FServices.Find<TVLANCollection>())
  {
    TTunnelVLANNames Tunnels;
    if (FSlots.TunnelVLANNames)
      Tunnels = [this, &Step](std::vector<std::string>& Names)
      { return FSlots.TunnelVLANNames(Step, Names); };
    if (VLANs->RegisterUsedVLANs(LAN ? LAN->GetLANAliases() : nullptr, Tunnels))
    {
      Log(lsInformational, "VLANs got added to the VLAN Manager");
      Configurator()->Rebind();
    }
  }
  Heartbeat();

  if (DefaultConfiguration() || (LAN && LAN->GetZeroconf()))
    SetRouterConfigurationStatus(rcUnconfigured);

  // Routing daemons a previous run left behind; one program for both, no
  // shell (each process is a pause of the start on a busy machine).
  RunProgram({"killall", "ospfd", "bgpd"}, true);
  // tun0 and tun1 on the halves of the transfer networks; the resolver's
  // nameserver becomes tun0's IPv4 address.
  RunServiceStep(FSlots.CreateTunDevices, Step);

  RunServiceStep(FSlots.StartLANSetup, Step);

  Log(lsInformational, "Starting Resolver");
  if (TDNSResolverThread* Resolver = DNSResolver())
    Resolver->Start();
  Heartbeat();

  // The SNMP agent's LAN address entry is updated by the LAN settings here.
  RunServiceStep(FSlots.RegisterSNMPObjects, Step);
  RunServiceStep(FSlots.StartSNMPAgent, Step, "Starting SNMP service");
  Heartbeat();

  if (!HasCPUFeature(TCPUFeature::aes))
  {
    Log(lsEmergency, "This CPU does not support the AES-NI instruction set and is therefore unsupported.");
    HostActions().Sleep(MissingAESNIPause);
  }
  Heartbeat();

  // The initial LAN setup thread is created and started here.
  Heartbeat();
  RunServiceStep(FSlots.StartDynamicRouting, Step);
  RunServiceStep(FSlots.StartTrafficAccounting, Step);
  RunServiceStep(FSlots.UpdateSSHHostKey, Step);
  Heartbeat();
  // Also clears the CPU load statistics' start-up flag.
  RunServiceStep(FSlots.StartRoutingCore, Step);
  Configurator()->Rebind();
  RunServiceStep(FSlots.StartHealthSupervision, Step);
  RunServiceStep(FSlots.StartTunnelListener, Step);
  Log(lsInformational, "Init done, System ready for requests.");
  if (TRouterScheduledTasks* Tasks = FServices.Find<TRouterScheduledTasks>())
    Tasks->RegisterJobs();
}

bool TCorvalinCloudServer::BindListeners()
{
  if (State() != asServicesStarted)
    return false;
  TServiceContext Step = Context();
  RunServiceStep(FSlots.BindCLIListener, Step);
  // With the resolver created by the module creators, the DNS server text
  // and the resolver's nameserver become tun0's IPv4 address (routing core,
  // with the tun devices).
  RunServiceStep(FSlots.BindHTTPListener, Step);
  // Unless the LAN has no address.
  RunServiceStep(FSlots.BindSNMPAgent, Step);
  if (TRouterLocalServices* Services = FServices.Find<TRouterLocalServices>())
  {
    // A certificate made here for LAN names that arrived after the load is
    // kept, so that the next start presents the same one.
    const int32_t Before = Services->GetChangeCount();
    Services->StartServices();
    if (Services->GetChangeCount() != Before && Configurator())
      Configurator()->Save();
  }
  if (TRouterWANInterface* WAN = FServices.Find<TRouterWANInterface>())
    WAN->StartPort();
  return true;
}

} // namespace corvalin
