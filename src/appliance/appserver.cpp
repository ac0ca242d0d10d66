#include "appliance/appserver.h"

#include "appliance/commandline.h"
#include "appliance/processactions.h"
#include "appliance/shutdownstep.h"
#include "appliance/signalwatcher.h"
#include "config/adminsettings.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/programpaths.h"
#include "foundation/taskletmanager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace corvalin
{

namespace
{

constinit TProcessWide<TAppServer> GServer;
// The forced exit reads the server's state while the server's destructor
// may be running on another thread: the destructor ends the publication
// under this lock, so the forced exit either sees no server or holds the
// destructor back until it has read it.
std::mutex GForcedExitLock;

// The target of the forced-exit job and of the signal watcher's deadline.
struct TForcedExit
{
  void Fire() { TAppServer::EndHungShutdown(); }
};
TForcedExit GForcedExit;

constinit TProcessWide<TConfigurator> GConfigurator;

} // namespace

TProcessWide<TConfigurator>& ProcessConfigurator()
{
  return GConfigurator;
}

TConfigurator* GetConfigurator()
{
  return GConfigurator.Get();
}

TConfigurationStorage& TAppServer::AdoptStorage(std::unique_ptr<TConfigurationStorage> Storage)
{
  FStorage = &FLifetimeManager->Adopt(std::move(Storage));
  return *FStorage;
}

TConfigurator& TAppServer::AdoptConfigurator(std::unique_ptr<TConfigurator> Configurator)
{
  FConfigurator = &FLifetimeManager->Adopt(std::move(Configurator));
  FConfiguratorPublished.Publish(GConfigurator, FConfigurator);
  return *FConfigurator;
}

TAppServer* GetAppServer()
{
  return GServer.Get();
}

const TPropertyTable& TAppServer::ClassProperties()
{
  using C = TAppServer;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TAppServer")
                                          .Add("Logfilepath", &C::GetLogfilepath, &C::SetLogfilepath)
                                          .Add("AdminSettings", &C::GetAdminSettings)
                                          .Build();
  return Table;
}

TAppServer::TAppServer(const std::string& Name, bool WithMetadata)
    : FShutdownEvent(std::make_unique<TEventObject>(false, false)), FWithMetadata(WithMetadata)
{
  if (!FServerPublished.PublishAlone(GServer, this))
    throw std::logic_error("Only one application server may exist");
  FLifetimeManager = std::make_unique<TLifetimeManager>();
  // A stop that hangs in a destructor or on a thread that will not end is
  // then reported with that object's name.
  FLifetimeManager->SetFreeingObserver([](const std::string& Object)
                                       { EnterShutdownStep("Freeing " + Object); });
  ClearShutdownStep();
  // Every configuration object selects its access groups from these.
  if (!GetAdminGroupCollection())
  {
    FAdminGroups = std::make_unique<TAdminRightsGroupCollection>();
    FAdminGroupsPublished.Publish(ProcessAdminGroups(), FAdminGroups.get());
  }
  FName = Name;
  SetObjectName("ServerObject");
  SetVisibleName(Name);
  SetDescription(Name);

  const std::string LogDirectory =
      DirectoryExists(FLogfilepath) ? WithTrailingSlash(FLogfilepath) : ProgramDirectory();
  FLogFileName = LogDirectory + Name + ".log";
  FConfigurationFilePath = ProgramDirectory() + Name + ".xml";

  // A throw here leaves no findable server behind: no destructor runs for a
  // half-built server, but its members' do, and with them the publications.
  PrintUsage();
  Daemonize();
  InstallSignalHandlers();

  if (WithMetadata)
    MetaData().AddProperty("Logfilepath", "Logfile path",
                           "Defines the directory in which logfiles will be stored.", true, uaReadWrite, 0,
                           256);
  SetState(asCreated);
}

TAppServer::~TAppServer()
{
  {
    std::lock_guard Guard(GForcedExitLock);
    FServerPublished.Reset();
  }
  // Also when the start-up failed and no one destroyed the services.
  FConfiguratorPublished.Reset();
  // "Final free" was the last line; it still reaches the file.
  FreeProcessLog(FLogging, 1000);
  FSignalWatcher.reset();
  FLifetimeManager.reset();
  FAdminGroupsPublished.Reset();
  FAdminGroups.reset();
  FShutdownEvent.reset();
  ClearShutdownStep();
}

void TAppServer::EndHungShutdown()
{
  // The only server member read here is the base's state, alive until the
  // base's destructor has ended the publication under this lock: the job may
  // fire while the derived parts are being freed.
  std::lock_guard Guard(GForcedExitLock);
  TAppServer* Server = GServer.Get();
  if (!Server)
    return;
  Log(lsAlert, "The shutdown did not finish in time, forcing process to end");
  const std::string Step = CurrentShutdownStep();
  if (Server->State() >= asStopping)
    Log(lsAlert, "The shutdown was waiting for: " + (Step.empty() ? std::string("the run loop") : Step));
  else if (Step.empty())
    Log(lsAlert, "The shutdown could not begin: the start-up had not finished");
  else
    Log(lsAlert, "The shutdown could not begin: the start-up had not finished, its last step was: " + Step);
  EndProcessNow(0, 200);
}

void TAppServer::ArmShutdownDeadline(uint32_t DelayMs)
{
  if (FSignalWatcher)
    FSignalWatcher->SetDeadline(DelayMs, [] { GForcedExit.Fire(); });
}

std::vector<std::string> TAppServer::UsageLines(const std::string& Name)
{
  const std::string Rule(40, '-');
  return {Rule,
          Name + " help",
          Rule,
          Name + " /install   : install service",
          Name + " /uninstall : uninstall service",
          Name + " /debug     : run in debug-mode",
          Name + " /?         : this help"};
}

void TAppServer::PrintUsage()
{
  if (!FindCmdLineSwitch("?") && !FindCmdLineSwitch("HELP"))
    return;
  for (const std::string& Line : UsageLines(FName))
    std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
  HostActions().ExitProcess(0);
}

void TAppServer::Daemonize()
{
  if (FindCmdLineSwitch("DEBUG"))
  {
    // A shell may hand down a umask of 0; files the daemon creates must not
    // become writable for everybody.
    ::umask(::umask(022) | 022);
    return;
  }
  std::printf("%s is launching into background...\n", FName.c_str());
  std::fflush(stdout);
  THostActions& Do = HostActions();
  // A failed fork ends the process as the parent would.
  if (Do.Fork() != 0)
  {
    Do.ExitProcess(0);
    return;
  }
  Do.SetSid();
  if (Do.Fork() != 0)
  {
    Do.ExitProcess(0);
    return;
  }
  ::umask(022);
  const int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (Null >= 0)
  {
    for (int Fd = 0; Fd <= 2; ++Fd)
      ::dup2(Null, Fd);
    if (Null > 2)
      ::close(Null);
  }
}

void TAppServer::InstallSignalHandlers()
{
  FSignalWatcher = std::make_unique<TSignalWatcher>(std::vector<int>{SIGTERM, SIGHUP, SIGINT},
                                                    [this](int Signal) { HandleSignal(Signal); });
}

void TAppServer::HandleSignal(int Signal)
{
  switch (Signal)
  {
  case SIGHUP:
    // The first request to end arms the forced end: the main thread acts on
    // it only once the start-up has finished, and a start-up that hangs must
    // not keep a stopping appliance alive.
    if (!ReloadRequested() && !ShutdownRequested() && State() < asStopping)
      ArmShutdownDeadline(ForcedExitBackstopDelay);
    FReloadRequested.store(true, std::memory_order_release);
    break;
  case SIGINT:
  case SIGTERM:
  case SIGQUIT:
    if (ShutdownRequested())
    {
      Log(lsAlert, "A server shutdown has been requested a second time, forcing process to end");
      EndProcessAfter(0, SecondSignalExitDelay);
      return;
    }
    Log(lsNotice, "A server shutdown has been requested");
    if (!ReloadRequested() && State() < asStopping)
      ArmShutdownDeadline(ForcedExitBackstopDelay);
    FShutdownRequested.store(true, std::memory_order_release);
    FShutdownEvent->SetEvent();
    break;
  default:
    break;
  }
}

void TAppServer::SetLogfilepath(const std::string& Value)
{
  if (Value == FLogfilepath)
    return;
  FLogfilepath = Value;
  Log(lsNotice, "The changed log file path will take effect only after a server restart");
}

void TAppServer::CreateLogging()
{
  if (GetLogging())
    return;
  FLogging = std::make_unique<TLogging>();
  FLogging->SetConsoleEnabled(true);
  FLogging->SetLogFileName(FLogFileName);
  FLogging->SetFileEnabled(true);
  FLogging->SetFileLevel(lsDebug);
  FLogging->SetMaxLevel(lsDebug);
}

void TAppServer::CreateAdminSettings()
{
  auto* Groups = dynamic_cast<TAdminRightsGroupCollection*>(GetAdminGroupCollection());
  if (!Groups)
    throw std::logic_error("The administrator groups are not set up");
  FAdminSettings = &FLifetimeManager->Make<TAdminSettings>(*Groups);
  MetaData().AddProperty("AdminSettings", "AdminSettings", "AdminSettings", true, uaReadWrite, 0, 64);
}

void TAppServer::InitOnce()
{
  if (FInitialised)
    return;
  CreateAdminSettings();
  CreateLocalServices();
  FInitialised = true;
}

bool TAppServer::EnsureInitialised()
{
  if (!FInitialised)
    InitServices();
  return true;
}

void TAppServer::LoadConfigurationOnce()
{
  if (FConfigurationLoaded)
    return;
  if (FConfigurator)
    FConfigurator->Load(true);
  FConfigurationLoaded = true;
}

bool TAppServer::StartIfCreated()
{
  if (State() != asCreated)
    return false;
  Log(lsInformational, FName + " starting up");
  LoadConfigurationOnce();
  SetState(asServicesStarted);
  return true;
}

void TAppServer::Run(bool Debug, bool Blocking)
{
  if (State() == asCreated)
    EnsureInitialised();
  if (State() != asServicesStarted)
  {
    Log(lsEmergency, "Can not run before services are started");
    return;
  }
  FDebugMode = Debug || FindCmdLineSwitch("DEBUG");
  SetState(asRunning);
  if (!Blocking)
    return;
  while (true)
  {
    const TEventWaitResult Result = FShutdownEvent->WaitFor(RunLoopWait);
    if (Result != wrTimeout || ShutdownRequested() || ReloadRequested())
      return;
  }
}

void TAppServer::Stop()
{
  if (State() != asRunning)
    return;
  SetState(asStopping);
  // A shutdown that hangs still ends the process: first through the
  // scheduler, and should its workers hang too, through the signal watcher.
  GetTaskletManager().AddTask(TaskletMethod<&TForcedExit::Fire>(&GForcedExit), ForcedExitDelay, 0);
  ArmShutdownDeadline(ForcedExitBackstopDelay);
  BeforeShutdown();
  ShutDown();
}

void TAppServer::TerminateProcess()
{
  EndProcessNow(0, 200);
}

void TAppServer::ShutDown()
{
  EnterShutdownStep("Shutting down services");
  Log(lsInformational, "Shutting down services");
  ShutdownServices();
  Log(lsInformational, "All services are shut down");
}

void TAppServer::ShutdownServices()
{
  TerminateManagedThreads();
}

void TAppServer::TerminateManagedThreads()
{
  if (State() != asStopping)
    return;
  EnterShutdownStep("Shutting down threads registered with lifetime manager");
  Log(lsInformational, "Shutting down threads registered with lifetime manager");
  FLifetimeManager->TerminateThreads();
  Log(lsInformational, "All managed threads are shut down");
  SetState(asStopped);
  FShutdownRequested.store(false, std::memory_order_release);
}

void TAppServer::DestroyServices()
{
  EnterShutdownStep("Destroying Services");
  Log(lsInformational, "Destroying Services");
  // The configurator goes with the other services.
  FConfiguratorPublished.Reset();
  FLifetimeManager->FreeAll();
  Log(lsInformational, "All services are destroyed");
}

} // namespace corvalin
