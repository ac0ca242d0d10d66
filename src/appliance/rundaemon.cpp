#include "appliance/corvalincloudserver.h"
#include "appliance/foundationstart.h"
#include "appliance/shutdownstep.h"

#include "config/deviceidentity.h"
#include "foundation/hardreboot.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"

#include <exception>
#include <memory>
#include <optional>

namespace corvalin
{

namespace
{

constexpr const char* RunLoopCatchSite = "9145128C28EF823D";

void ConfigureDaemonLogging()
{
  TLogging* Logging = GetLogging();
  if (!Logging)
    return;
  Logging->SetFileLevel(lsDebug);
  Logging->SetConsoleLevel(lsDebug);
  Logging->SetFileEnabled(true);
  Logging->SetMaxFileLines(static_cast<uint32_t>(MemorySizes().TotalMiB) * 32);
  Logging->SetFlushInterval(1000);
  Logging->SetFlushLineCount(20);
}

// Runs the services until a shutdown request, then stops and frees them;
// the scheduler's main loop ends in every case.
void RunServices(TCorvalinCloudServer& Server)
{
  auto MainLoop = std::make_unique<TTaskletManagerMainloopThread>(GetTaskletManager());
  MainLoop->Start();
  struct TStopScheduler
  {
    std::unique_ptr<TTaskletManagerMainloopThread>& Thread;
    ~TStopScheduler()
    {
      EnterShutdownStep("Stopping tasklet manager");
      Log(lsInformational, "Stopping tasklet manager");
      Thread->Terminate();
      GetTaskletManager().InterruptMainLoop();
      Thread->WaitFor();
      Log(lsInformational, "Freeing tasklet manager");
      Thread.reset();
      FreeTaskletManager();
    }
  } StopScheduler{MainLoop};

  // tun0 may get its address after the services' start: time serving
  // follows it. Taken off by the stop below, while the main loop still runs.
  Server.StartNTPAddressWatch();
  Log(lsInformational, "Running services");
  try
  {
    Server.Run(false, true);
  }
  catch (const std::exception& E)
  {
    LogInternalException(RunLoopCatchSite, E);
  }
  Server.Stop();
  Server.DestroyServices();
}

} // namespace

void RunDaemon(TServiceSlots Slots)
{
  auto Server = std::make_unique<TCorvalinCloudServer>("Corvalin", false, std::move(Slots));
  std::optional<TFoundationStart> Foundation;
  std::exception_ptr StartFailure;
  try
  {
    Foundation.emplace();
    Server->LogBanner();
    ConfigureDaemonLogging();
    // Reboots go through the kernel's system-request keys; the trigger is
    // opened now, while the file system is sure to be there.
    if (!OpenSysRqTrigger(SysRqEnablePath, SysRqTriggerPath))
      Log(lsWarning,
          "The system request trigger could not be opened, reboots will use the reboot system call");
    Server->CreateConfiguration();
    Server->SetWebRootCaching(true);
    Log(lsInformational, "Starting bootstrapping");
    Server->Bootstrap();
    Server->StartServices(hmAll, false);
    Server->StartRouterServices();
    Server->BindListeners();
    RunServices(*Server);
  }
  catch (...)
  {
    StartFailure = std::current_exception();
  }
  Log(lsInformational, "Final free");
  Server.reset();
  if (StartFailure)
    std::rethrow_exception(StartFailure);
}

} // namespace corvalin
