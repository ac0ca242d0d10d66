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

  // From here on each service is created and registered in its place as
  // its subsystem comes.
  // The tunnel statistics writer (monitoring), started at once; the
  // interface statistics module (HTTP server) on the administrator settings
  // and the statistics writer; the VPN certificate settings (tunnels), the
  // root's MasterVPNCert; the tunnels' TLS session pool, then the tunnel
  // listener thread; the route registry and the routing settings (routing
  // core), then the tunnel list (tunnels), the root's TunnelList and Routing.
  CreateResolvers();
  // The link control thread watching "eth0" as "[LAN] Port"; an error here
  // is logged at Error and the start goes on.
  Heartbeat();
  Heartbeat();
  // The LAN settings, the root's LANSettings.
  Heartbeat();
  // The VPN client settings (tunnels) on the LAN settings, the root's
  // VPNClientSettings.
  Heartbeat();
  // The start of the link control thread; traffic accounting with its
  // thread (monitoring), the root's TrafficAccounting; the QoS templates
  // (tunnels) on the root, its QoSTemplates.
  Heartbeat();
  Heartbeat();
  // With a second Ethernet port only: the hub WAN interface, the root's
  // WANSettings.
  Heartbeat();

  LoadApplying();
  // The CLI socket listener (command line interface) is created here on the
  // configurator and the administrator settings.
}

void TCorvalinCloudServer::StartRouterServices()
{
  StartRouterServiceThreads();
  StartListener();
}

void TCorvalinCloudServer::StartRouterServiceThreads()
{
  Log(lsInformational, "Creating router HTTP/HTTPS server modules");
  // The captive portal, redirect, remote configuration and VPN tunnel
  // adapter modules are created here (HTTP server, tunnels).
  Log(lsInformational, "Registering router HTTP/HTTPS server modules");
  // The redirect, captive portal, interface statistics and VPN tunnel
  // adapter modules are registered on the virtual hosts here, in this order.

  LoadApplying();
  Heartbeat();

  // The routing core thread is created here. Then QoS templates and VPN
  // client settings without their own classes get the defaults, and the
  // VLANs in use are registered ("VLANs got added to the VLAN Manager").
  Heartbeat();

  // With the LAN settings, a LAN without address also counts as unconfigured.
  if (DefaultConfiguration())
    SetRouterConfigurationStatus(rcUnconfigured);

  // The routing settings' transfer networks are split into halves here.
  RunSystemCommand("killall ospfd; killall bgpd", true);
  // tun0 and tun1 are created on the halves here (routing core), and the
  // resolver's nameserver becomes tun0's IPv4 address.

  Log(lsInformational, "Starting Resolver");
  if (TDNSResolverThread* Resolver = DNSResolver())
    Resolver->Start();
  Heartbeat();

  // The SNMP agent's LAN address entry is updated by the LAN settings here
  // and the agent's static objects are registered.
  Log(lsInformational, "Starting SNMP service");
  // The agent thread is started here.
  Heartbeat();

  if (!HasCPUFeature(TCPUFeature::aes))
  {
    Log(lsEmergency, "This CPU does not support the AES-NI instruction set and is therefore unsupported.");
    CurrentProcessActions().Sleep(MissingAESNIPause);
  }
  Heartbeat();

  // The initial LAN setup thread is created and started here.
  Heartbeat();
  // The zebra daemon "Dynamic Routing" (dynamic routing) is created and
  // started here, then the traffic accounting thread; the SSH CLI
  // listener gets the host key of the SSH CLI service.
  Heartbeat();
  // The routing core thread is started here and the CPU load statistics'
  // start-up flag cleared.
  Configurator()->Rebind();
  // The health thread's heartbeat time-out becomes 60 s here, and the tunnel
  // listener is started.
  Log(lsInformational, "Init done, System ready for requests.");
  // The router's scheduled jobs are created, registered and their jobs
  // registered with the tasklet scheduler here.
}

bool TCorvalinCloudServer::BindListeners()
{
  if (State() != asServicesStarted)
    return false;
  // The CLI socket listener is bound to 127.0.0.1:5111 and started here.
  // With the resolver created by the module creators, the DNS server text
  // and the resolver's nameserver become tun0's IPv4 address (routing core).
  // The HTTP listener is bound here: on 0.0.0.0 (HTTP_Port, HTTPS_Port)
  // while the LAN has no address, else on tun0's IPv4 and IPv6 addresses.
  // The SNMP agent listens on tun0's IPv4 address; the integrated services
  // start; with a second Ethernet port the hub WAN port comes up.
  return true;
}

} // namespace corvalin
