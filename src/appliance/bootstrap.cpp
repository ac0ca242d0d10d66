// The fixed order in which the appliance's services come up: the bootstrap,
// the router services and the binding of the listeners.
#include "appliance/corvalincloudserver.h"

#include "appliance/kerneltunables.h"
#include "appliance/processactions.h"
#include "appliance/routerconfigurationstatus.h"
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

  CreateSNMPServer();
  CreateLoggingSettings();
  CreateHealthThread();

  Configurator()->Rebind();
  Configurator()->Load(false);
  // "Router name: " + the router name of the logging settings is logged
  // here.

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
  // The link control thread watching "eth0" as "[LAN] Port"; an error here
  // is logged at Error and the start goes on.
  Heartbeat();
  Heartbeat();
  // The LAN settings, the root's LANSettings.
  Heartbeat();
  RunServiceStep(FSlots.CreateVPNClientSettings, Step);
  Heartbeat();
  // The start of the link control thread.
  RunServiceStep(FSlots.CreateTrafficAccounting, Step);
  RunServiceStep(FSlots.CreateQoSTemplates, Step);
  Heartbeat();
  Heartbeat();
  // With a second Ethernet port only: the hub WAN interface, the root's
  // WANSettings.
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

  RunServiceStep(FSlots.CreateRoutingCore, Step);
  RunServiceStep(FSlots.ApplyQoSDefaults, Step);
  // The VLANs in use are registered here ("VLANs got added to the VLAN
  // Manager").
  Heartbeat();

  // With the LAN settings, a LAN without address also counts as unconfigured.
  if (DefaultConfiguration())
    SetRouterConfigurationStatus(rcUnconfigured);

  RunSystemCommand("killall ospfd; killall bgpd", true);
  // tun0 and tun1 on the halves of the transfer networks; the resolver's
  // nameserver becomes tun0's IPv4 address.
  RunServiceStep(FSlots.CreateTunDevices, Step);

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
  // The health thread's heartbeat time-out becomes 60 s here.
  RunServiceStep(FSlots.StartTunnelListener, Step);
  Log(lsInformational, "Init done, System ready for requests.");
  // The router's scheduled jobs are created, registered and their jobs
  // registered with the tasklet scheduler here.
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
  // The integrated services start here; with a second Ethernet port the hub
  // WAN port comes up.
  return true;
}

} // namespace corvalin
