// The application server: the one object that drives the daemon's life.
// TAppServer holds what every server needs: its states, the turn into a
// background process, the shutdown signals, the run loop, the orderly stop
// and the freeing of every service through the lifetime manager. The web
// part (THTTPAppServer) and the appliance's own services
// (TCorvalinCloudServer) build on it; only the latter is ever created.
#pragma once

#include "config/configurableobject.h"
#include "foundation/eventobject.h"
#include "foundation/lifetimemanager.h"
#include "foundation/processwide.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TAdminRightsGroupCollection;
class TAdminSettings;
class TConfigurationStorage;
class TConfigurator;
class TPersistent;
class TLogging;
class TSignalWatcher;

enum TAppServerState : uint8_t
{
  asCreated = 0,
  asServicesStarted = 1,
  asRunning = 2,
  asStopping = 4,
  asStopped = 5,
};

class TAppServer : public TConfigurableObject
{
public:
  // How long a stop may take before the process is ended regardless.
  static constexpr int32_t ForcedExitDelay = 15000;
  // A second line of defence when even the scheduler's workers hang.
  static constexpr uint32_t ForcedExitBackstopDelay = 20000;
  // How long a second shutdown signal leaves the process.
  static constexpr uint32_t SecondSignalExitDelay = 100;
  static constexpr uint32_t RunLoopWait = 1000;

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Prints the usage and ends the process for "?"/"HELP", turns into a
  // background process unless "DEBUG" is given, and installs the handler of
  // SIGTERM, SIGHUP and SIGINT. Only one server may exist.
  TAppServer(const std::string& Name, bool WithMetadata);
  ~TAppServer() override;

  virtual void CheckDefaultConfiguration() {}
  // A new configurator for the configuration tree below Root.
  virtual std::unique_ptr<TConfigurator> CreateConfigurator(TPersistent* Root) = 0;
  virtual void CreateConfiguration() {}
  virtual void CreateAdminSettings();
  virtual void CreateLocalServices() {}
  virtual void InitServices() { InitOnce(); }
  virtual void LogBanner() {}
  virtual void LoadConfigurationOnce();
  virtual void Stop();
  virtual void ClearReloadRequest() { FReloadRequested.store(false, std::memory_order_relaxed); }
  virtual void TerminateProcess();
  virtual bool EnsureInitialised();
  virtual void StartRouterServices() {}
  virtual void Run(bool Debug, bool Blocking);
  virtual void ShutdownServices();
  virtual void BeforeShutdown() {}
  virtual void ShutDown();
  virtual void DestroyServices();

  // What the shutdown signals do; runs on the signal watcher's thread. The
  // first request to end (SIGTERM, SIGINT, SIGQUIT or SIGHUP) before the stop
  // began arms the forced end ForcedExitBackstopDelay ms later.
  void HandleSignal(int Signal);
  // Ends the process as a stop that did not finish in time: two Alert lines,
  // the second naming the step the stop (or the start-up, when no stop began)
  // was in, then exit code 0 without clean-up. Nothing without a server.
  static void EndHungShutdown();
  // The signal watcher, whose deadline is the forced end's last resort.
  const TSignalWatcher* SignalWatcher() const { return FSignalWatcher.get(); }
  // In state 0: logs the start, loads the configuration once, state 1.
  bool StartIfCreated();
  // In state 4: asks every managed thread to end (without waiting), state 5.
  void TerminateManagedThreads();
  void InitOnce();

  TLifetimeManager& LifetimeManager() { return *FLifetimeManager; }
  TEventObject& ShutdownEvent() { return *FShutdownEvent; }
  uint8_t State() const { return FState.load(std::memory_order_acquire); }
  bool ShutdownRequested() const { return FShutdownRequested.load(std::memory_order_acquire); }
  bool ReloadRequested() const { return FReloadRequested.load(std::memory_order_acquire); }
  bool DebugMode() const { return FDebugMode; }
  bool Initialised() const { return FInitialised; }
  bool ConfigurationLoaded() const { return FConfigurationLoaded; }
  bool WithMetadata() const { return FWithMetadata; }
  const std::string& ServerName() const { return FName; }
  const std::string& ConfigurationFilePath() const { return FConfigurationFilePath; }
  const std::string& LogFileName() const { return FLogFileName; }

  const std::string& GetLogfilepath() const { return FLogfilepath; }
  void SetLogfilepath(const std::string& Value);
  TAdminSettings* GetAdminSettings() const { return FAdminSettings; }
  TConfigurationStorage* Storage() const { return FStorage; }
  TConfigurator* Configurator() const { return FConfigurator; }

  // The usage text that "?" and "HELP" print, one element per line.
  static std::vector<std::string> UsageLines(const std::string& Name);

protected:
  void SetState(TAppServerState State) { FState.store(State, std::memory_order_release); }
  void SetConfigurationFilePath(const std::string& Path) { FConfigurationFilePath = Path; }
  void SetLogFileName(const std::string& Path) { FLogFileName = Path; }
  // Both are adopted by the lifetime manager; the configurator becomes the
  // process-wide one until the services are destroyed.
  TConfigurationStorage& AdoptStorage(std::unique_ptr<TConfigurationStorage> Storage);
  TConfigurator& AdoptConfigurator(std::unique_ptr<TConfigurator> Configurator);
  // Creates the process-wide log unless one exists: console and file output
  // into the log file path, file and maximum level Debug.
  void CreateLogging();

private:
  void PrintUsage();
  void Daemonize();
  void InstallSignalHandlers();
  // Replaces any earlier deadline of the signal watcher.
  void ArmShutdownDeadline(uint32_t DelayMs);

  // Publishes the one server on GetAppServer from the constructor on.
  TPublishGuard<TAppServer> FServerPublished;
  std::unique_ptr<TEventObject> FShutdownEvent;
  std::string FLogfilepath;
  std::unique_ptr<TLifetimeManager> FLifetimeManager;
  std::string FName;
  std::string FConfigurationFilePath;
  std::string FLogFileName;
  TConfigurator* FConfigurator = nullptr;    // the lifetime manager's
  TConfigurationStorage* FStorage = nullptr; // the lifetime manager's
  TAdminSettings* FAdminSettings = nullptr;  // the lifetime manager's
  bool FWithMetadata = false;
  std::atomic<uint8_t> FState{asCreated};
  bool FConfigurationLoaded = false;
  bool FInitialised = false;
  bool FDebugMode = false;
  std::atomic<bool> FShutdownRequested{false};
  std::atomic<bool> FReloadRequested{false};
  std::unique_ptr<TLogging> FLogging;
  std::unique_ptr<TSignalWatcher> FSignalWatcher;
  // The process-wide administrator groups, when no one else made them.
  std::unique_ptr<TAdminRightsGroupCollection> FAdminGroups;
  TPublishGuard<TConfigurableCollection> FAdminGroupsPublished;
  TPublishGuard<TConfigurator> FConfiguratorPublished;
};

// The single server, none before it is created and once it is being freed.
TAppServer* GetAppServer();
// The process-wide configurator, none before the configuration is created and
// once the services are destroyed.
TProcessWide<TConfigurator>& ProcessConfigurator();
TConfigurator* GetConfigurator();

} // namespace corvalin
