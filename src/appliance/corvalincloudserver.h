// The appliance's application server: creates every service of the appliance
// in one fixed order, loads the configuration into them, tunes the kernel,
// starts the threads, binds the listeners and, at the end, stops them in
// order. Services of later subsystems take their place in these steps as they
// come; every object is registered with the lifetime manager as it is
// created, so that the stop frees them in reverse.
//
// Bodies: corvalincloudserver.cpp; the start-up order (Bootstrap, the
// router services and the listeners) in bootstrap.cpp.
#pragma once

#include "appliance/httpappserver.h"
#include "appliance/serviceslots.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TMasterConfigObject;
class TNTPAddressWatch;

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

  // Slots holds the steps of the later subsystems (see serviceslots.h);
  // empty slots are skipped.
  TCorvalinCloudServer(const std::string& Name, bool WithMetadata, TServiceSlots Slots = {});
  ~TCorvalinCloudServer() override;

  void CheckDefaultConfiguration() override;
  void CreateConfiguration() override;
  void CreateLocalServices() override;
  void LogBanner() override;
  void StartRouterServices() override;
  void ShutdownServices() override;
  void DestroyServices() override;

  void CreateConfigToolsModule() override;
  void CreateAjaxConfigModule() override;
  void CreateAjaxConfigToolsModule() override;
  void CreateSSHCLIListener() override;
  void CreateDNSResolver() override;

  bool HasHTTPServer() const override { return static_cast<bool>(FSlots.CreateHTTPListener); }
  bool LoadCABundle() override;
  void CreateSessionList() override;
  void CreateFileCaches() override;
  void CreateHTTPListener() override;
  void StartHTTPListener() override;
  bool CreateHTTPModule(uint16_t Bit) override;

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

  // The NTP service's watch for tun0's address (applies the service again
  // once tun0 has one). It runs on the tasklet scheduler and its removal
  // waits for the scheduler's main loop, so it lives only while a main loop
  // drives it: RunDaemon starts it once the loop runs and the listeners are
  // bound; the stop (ShutdownServices, DestroyServices) takes it off before
  // any service goes. Both do nothing when there is nothing to do.
  void StartNTPAddressWatch();
  void StopNTPAddressWatch();
  bool NTPAddressWatchRunning() const { return FNTPAddressWatch != nullptr; }

  // The stop's wait for the routing core to drop every tunnel: up to
  // TunnelDisconnectPolls times a pause, then AllTunnelsDisconnected is asked.
  static void WaitForTunnelsToDisconnect(const std::function<bool()>& AllTunnelsDisconnected,
                                         const std::function<void(uint32_t Ms)>& Sleep);

  bool DefaultConfiguration() const { return FDefaultConfiguration; }
  const TServiceSlots& Slots() const { return FSlots; }
  TServiceRegistry& Services() { return FServices; }
  // What the steps of the slots receive.
  TServiceContext Context();
  // RunServiceStep with a fresh context.
  bool RunSlot(const TServiceStep& Step, const char* LogLine = nullptr);
  TMasterConfigObject* MasterConfigObject() const { return FMasterConfigObject.get(); }

private:
  // The create-once operations whose steps ran.
  enum TCreatedOnce : uint8_t
  {
    csSNMPAgent = 0x01,
    csHealthThread = 0x02,
    csResolvers = 0x04,
    csFirmwareUpdates = 0x08,
    csLoggingSettings = 0x10,
    csLocalServices = 0x20,
  };
  bool CreatedOnce(uint8_t Service) const { return (FCreatedOnce & Service) != 0; }
  void MarkCreatedOnce(uint8_t Service) { FCreatedOnce |= Service; }

  // The health thread's heartbeat for the main thread, until the scheduled
  // jobs take it over.
  void Heartbeat();
  // Rebinds and loads the configuration, applying it.
  void LoadApplying();

  // The objects of later subsystems (HTTP modules, tunnel listener,
  // statistics writer, zebra daemon, ...) are the lifetime manager's; the
  // steps that create them find each other through FServices.
  TServiceSlots FSlots;
  TServiceRegistry FServices;
  std::unique_ptr<TMasterConfigObject> FMasterConfigObject;
  TPublishGuard<TMasterConfigObject> FMasterConfigObjectPublished;
  bool FDefaultConfiguration = false;
  uint8_t FCreatedOnce = 0;
  std::unique_ptr<TNTPAddressWatch> FNTPAddressWatch;
};

// The single server, none before it is created and once it is being freed.
TCorvalinCloudServer* GetCorvalinCloudServer();

// The program's main routine: creates the server with the slots the
// subsystems filled, bootstraps every service, runs until a shutdown signal,
// stops and frees everything. Returns when the process may end with exit code
// 0; an exception of the start-up is raised again once the server is freed.
void RunDaemon(TServiceSlots Slots);

} // namespace corvalin
