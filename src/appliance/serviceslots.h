// The composition seams of the daemon. The appliance's start-up runs in one
// fixed order (Bootstrap, the HTTP services, the router services, the binding
// of the listeners, and the stop in reverse); every step that belongs to a
// later subsystem is a named slot here. Each subsystem has one
// src/<subsystem>/services.{h,cpp} with `Install<Subsystem>Services`, which
// fills its slots; src/main.cpp calls them in subsystem order before the
// server exists. A step whose slot is empty does nothing and logs nothing,
// so the start log says only what really ran.
//
// Steps receive a TServiceContext: the server, its lifetime manager (which
// adopts every object a step creates, so the stop frees them in reverse) and
// the service registry through which subsystems find each other's objects
// without process-wide pointers.
#pragma once

#include "foundation/lifetimemanager.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TAdminSettings;
class TConfigurator;
struct TLANSettingsLinks;
class TCorvalinCloudServer;
class TMasterConfigObject;

// The objects that steps publish for other subsystems, one per type: the
// tunnels' services provide their tunnel list, the routing core's find it.
// Holds references only; the lifetime manager owns the objects.
class TServiceRegistry
{
public:
  template <typename T>
  void Provide(T& Service)
  {
    FServices[std::type_index(typeid(T))] = &Service;
  }
  template <typename T>
  T* Find() const
  {
    const auto Found = FServices.find(std::type_index(typeid(T)));
    return Found == FServices.end() ? nullptr : static_cast<T*>(Found->second);
  }
  // For a service that must exist by the step that asks: a missing one is a
  // fault of the slot order and stops the start-up.
  template <typename T>
  T& Need() const
  {
    if (T* Service = Find<T>())
      return *Service;
    throw std::logic_error(std::string("Service missing: ") + typeid(T).name());
  }
  // Takes one service back out; Find answers nullptr from then on.
  template <typename T>
  void Withdraw()
  {
    FServices.erase(std::type_index(typeid(T)));
  }
  void Clear() { FServices.clear(); }

private:
  std::unordered_map<std::type_index, void*> FServices;
};

// What the composition root hands every step. The configurator, the
// administrator settings and the configuration root exist from the
// configuration's creation on; the HTTP module creators may run before (a
// server started without configuration), so they are pointers.
struct TServiceContext
{
  TCorvalinCloudServer& Server;
  TLifetimeManager& Lifetime;
  TServiceRegistry& Services;
  TConfigurator* Configurator;
  TAdminSettings* AdminSettings;
  TMasterConfigObject* Master;
};

using TServiceStep = std::function<void(TServiceContext&)>;
using TServiceCheck = std::function<bool(TServiceContext&)>;

// The slots in the order the daemon runs them; the owning subsystem is named
// after each. The log line in quotes is written by the appliance only when
// the slot is filled, at the step's place.
struct TServiceSlots
{
  // Bootstrap.
  TServiceStep CreateSNMPAgent; // monitoring
  // dynamicrouting; the router services' "DynamicRouting" child, made right
  // after the router services
  TServiceStep CreateDynamicRoutingSettings;
  // monitoring; the firmware update driver, a child of the logging settings,
  // with its worker step
  TServiceStep CreateFirmwareUpdates;
  TServiceStep CreateHealthThread;         // monitoring; registers the main thread
  TServiceStep Heartbeat;                  // monitoring; the main thread's heartbeat
  TServiceStep CreateStatisticsWriter;     // monitoring; started at once
  TServiceStep CreateInterfaceStatsModule; // httpserver
  TServiceStep CreateVPNCertificates;      // tunnels
  TServiceStep CreateTunnelListener;       // tunnels; with the tunnels' TLS session pool
  TServiceStep CreateRoutingSettings;      // routingcore; route registry, routing settings
  TServiceStep CreateTunnelList;           // tunnels
  TServiceStep CreateARPResolver;          // routingcore; "Starting ARP resolver thread"
  TServiceStep CreateRouteResolver;        // routingcore; "Starting route resolver thread"
  // routingcore: what the LAN settings and the hub WAN port reach of the
  // routing core (resolvers, interface notifications, the LAN's target id).
  std::function<void(TServiceContext&, TLANSettingsLinks&)> LinkLANSettings;
  TServiceStep CreateVPNClientSettings; // tunnels
  TServiceStep CreateTrafficAccounting; // monitoring
  TServiceStep CreateQoSTemplates;      // tunnels
  TServiceStep CreateCLISocketListener; // cli

  // HTTP services. Filling CreateHTTPListener says the HTTP server exists:
  // only then are the lines of the CA bundle, the file caches, the servers'
  // creation and start written.
  TServiceCheck LoadCABundle;      // httpserver; "Loading HTTPS CA certificates"
  TServiceStep CreateSessionList;  // httpserver
  TServiceStep CreateFileCaches;   // httpserver; "Caching webspace" or "... disabled"
  TServiceStep CreateHTTPListener; // httpserver; "Creating HTTP/HTTPS servers"
  // webui, configeditors, httpserver: the web module of one bit of
  // THTTPModuleBits (hmConfig to hmWebsocketAdapter), called by the module
  // creators for the requested bits.
  std::function<void(TServiceContext&, uint16_t Bit)> CreateHTTPModule;
  TServiceStep CreateSSHCLIListener; // cli; "Starting CLI server"

  // Router services.
  TServiceStep CreateRouterHTTPModules;   // httpserver, tunnels; "Creating router HTTP/HTTPS server modules"
  TServiceStep RegisterRouterHTTPModules; // httpserver; "Registering router HTTP/HTTPS server modules"
  TServiceStep CreateTunnelEngine;        // bonding; the routing core thread drives it
  TServiceStep CreateRoutingCore;         // routingcore
  TServiceStep ApplyQoSDefaults;          // tunnels
  // tunnels: the names of the VLANs the tunnels use, false while the tunnel
  // list is busy; the VLAN registration asks it.
  std::function<bool(TServiceContext&, std::vector<std::string>& Names)> TunnelVLANNames;
  TServiceStep CreateTunDevices;       // routingcore; tun0 and tun1 on the transfer networks
  TServiceStep StartLANSetup;          // appliance; the LAN setup listener on UDP 5000
  TServiceStep RegisterSNMPObjects;    // monitoring
  TServiceStep StartSNMPAgent;         // monitoring; "Starting SNMP service"
  TServiceStep StartDynamicRouting;    // dynamicrouting; the zebra daemon
  TServiceStep StartTrafficAccounting; // monitoring
  TServiceStep UpdateSSHHostKey;       // cli
  TServiceStep StartRoutingCore;       // routingcore
  // monitoring: the services run; the heartbeat time-out becomes 60 s and
  // the main thread beats from the scheduler from now on.
  TServiceStep StartHealthSupervision;
  TServiceStep StartTunnelListener; // tunnels
  TServiceStep StartHTTPListener;   // httpserver; "Starting HTTP/HTTPS servers"

  // Binding the listeners.
  TServiceStep BindCLIListener;  // cli; 127.0.0.1:5111
  TServiceStep BindHTTPListener; // httpserver
  TServiceStep BindSNMPAgent;    // monitoring

  // Stop.
  TServiceStep ShutdownTunnelListener;  // tunnels; "Shutting down tunnel listener", "... is shut down"
  TServiceStep DisconnectTunnels;       // routingcore; "Disconnecting running tunnels"
  TServiceCheck AllTunnelsDisconnected; // routingcore; polled after DisconnectTunnels
  TServiceStep StopScheduledJobs;       // appliance; "Stopping scheduled Tasks", "Stopped ..."
  TServiceStep FreeACLProcessor;        // httpserver; "Freeing ACL processor"
  TServiceStep FreeTunnelSessionPool;   // tunnels; "Freeing Tunnel SSL Session Pool"
};

// Runs Step when it is filled: its log line first (when given), then the
// step. False when the slot is empty.
bool RunServiceStep(const TServiceStep& Step, TServiceContext& Context, const char* LogLine = nullptr);

} // namespace corvalin
