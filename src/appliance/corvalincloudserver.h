// The appliance's application server: creates every service of the appliance
// in one fixed order, loads the configuration into them, tunes the kernel,
// starts the threads, binds the listeners and, at the end, stops them in
// order. Services of later subsystems take their place in these steps as they
// come; every object is registered with the lifetime manager as it is
// created, so that the stop frees them in reverse.
#pragma once

#include "appliance/httpappserver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TMasterConfigObject;

class TCorvalinCloudServer : public THTTPAppServer
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // How many times and how often the stop asks whether the tunnels are gone.
  static constexpr int32_t TunnelDisconnectPolls = 5;
  static constexpr uint32_t TunnelDisconnectPollInterval = 1000;
  static constexpr uint32_t MissingAESNIPause = 10000;
  static constexpr uint64_t SocketLimit = 262144;

  TCorvalinCloudServer(const std::string& Name, bool WithMetadata);
  ~TCorvalinCloudServer() override;

  void CheckDefaultConfiguration() override;
  void CreateConfiguration() override;
  void CreateLocalServices() override;
  void LogBanner() override;
  void StartRouterServices() override;
  void ShutdownServices() override;

  void CreateConfigToolsModule() override;
  void CreateAjaxConfigModule() override;
  void CreateAjaxConfigToolsModule() override;
  void CreateSSHCLIListener() override;
  void CreateDNSResolver() override;

  // Create-once operations: each does nothing when its object exists.
  void CreateSNMPServer();
  void CreateLoggingSettings();
  void CreateHealthThread();
  void CreateResolvers();

  // Every service in its fixed order (between the configuration and the
  // start of the HTTP services).
  void Bootstrap();
  void StartRouterServiceThreads();
  // Binds the listening sockets; only in state 1.
  bool BindListeners();

  // The stop's wait for the routing core to drop every tunnel: up to
  // TunnelDisconnectPolls times a pause, then AllTunnelsDisconnected is asked.
  static void WaitForTunnelsToDisconnect(const std::function<bool()>& AllTunnelsDisconnected,
                                         const std::function<void(uint32_t Ms)>& Sleep);

  bool DefaultConfiguration() const { return FDefaultConfiguration; }
  TMasterConfigObject* MasterConfigObject() const { return FMasterConfigObject.get(); }

private:
  // The health thread's heartbeat for the main thread, until the scheduled
  // jobs take it over.
  void Heartbeat();
  // Rebinds and loads the configuration, applying it.
  void LoadApplying();

  // The router's HTTP modules (captive portal, redirect, remote
  // configuration, interface statistics, VPN tunnel adapter), the tunnel
  // listener thread, the tunnel statistics writer, the initial LAN setup
  // thread and the zebra daemon are held here as their subsystems come.
  std::unique_ptr<TMasterConfigObject> FMasterConfigObject;
  bool FDefaultConfiguration = false;
};

// The single server, none before it is created and once it is being freed.
TCorvalinCloudServer* GetCorvalinCloudServer();

// The program's main routine: creates the server, bootstraps every service,
// runs until a shutdown signal, stops and frees everything. Returns when the
// process may end with exit code 0; an exception of the start-up is raised
// again once the server is freed.
void RunDaemon();

} // namespace corvalin
