/*
 * Supplies the functions behind the server's health slots, which build the health objects and tie
 * them to each other. CreateHealthThread makes the watchdog, the reboot road, the health object
 * and its thread, and registers the main thread for supervision. StartHealthSupervision relies on
 * those services being there already; it changes the time-out and arranges the main thread's
 * regular heartbeat. The objects belong to Context.Lifetime, so the order in which they are made
 * also matters for how they are freed.
 */
#include "monitoring/healthservices.h"

#include "appliance/cpuloadsampling.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/routerscheduledtasks.h"
#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "monitoring/mainheartbeatjob.h"
#include "monitoring/privatemib.h"
#include "monitoring/rebootroad.h"
#include "monitoring/routerhealth.h"
#include "monitoring/routerhealththread.h"
#include "monitoring/watchdogdevice.h"
#include "routingcore/threadheartbeat.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace corvalin
{

namespace
{

// Joins two objects for as long as it lives: adopted after both, it is freed
// before either, so neither is left pointing at a freed one.
class THealthLink
{
public:
  THealthLink(std::function<void()> Attach, std::function<void()> Detach) : FDetach(std::move(Detach))
  {
    // If Attach throws, the destructor does not run, so Detach is not called for a link that was
    // never made.
    Attach();
  }
  ~THealthLink() { FDetach(); }
  // A copy would call Detach a second time, possibly after the objects are gone.
  THealthLink(const THealthLink&) = delete;
  THealthLink& operator=(const THealthLink&) = delete;

private:
  std::function<void()> FDetach;
};

void CreateHealthThread(TServiceContext& Context)
{
  THealthMonitorSetup Given;
  // A setup provided beforehand is optional. Either way a copy owned by the lifetime is provided,
  // so StartHealthSupervision can count on finding one.
  if (const THealthMonitorSetup* Provided = Context.Services.Find<THealthMonitorSetup>())
    Given = *Provided;
  THealthMonitorSetup& Setup = Context.Lifetime.Make<THealthMonitorSetup>(std::move(Given));
  Context.Services.Provide(Setup);

  // Made first, because both the reboot road and the health sources keep its address.
  TWatchdogDevice& Watchdog = Context.Lifetime.Make<TWatchdogDevice>();
  // The scheduled road takes the delay and 5 s between the system-request
  // keys of real time whatever the time scale: the fall-back waits 12 s of
  // real time more than the delay at least.
  const int32_t Scale = std::max(Setup.TimeScale, 1);
  const int32_t Delay = std::clamp(Setup.RebootDelaySeconds, 0, 600);
  // The fall-back is counted in health cycles, which get shorter as Scale grows. A Delay of 5
  // gives 17 cycles of 1000 ms at Scale 1 and 170 cycles of 100 ms at Scale 10, both 17 s, unless
  // FallbackCycles is larger.
  const int32_t Fallback = std::max(TRebootRoad::FallbackCycles, (Delay + 12) * Scale);
  TRebootRoad& Reboot =
      Context.Lifetime.Make<TRebootRoad>(TRebootActions::System(Delay), &Watchdog, Fallback);
  THealthSources Sources;
  Sources.Watchdog = &Watchdog;
  Sources.Reboot = &Reboot;
  // When the setup gives none, the default in THealthSources stays.
  if (Setup.AvailableMemoryKiB)
    Sources.AvailableMemoryKiB = Setup.AvailableMemoryKiB;
  TRouterHealth& Health = Context.Lifetime.Make<TRouterHealth>(std::move(Sources));
  Context.Services.Provide(Health);
  if (TRouterLoggingSettings* Logging = Context.Services.Find<TRouterLoggingSettings>())
    Context.Lifetime.Make<THealthLink>([Logging, &Health] { Logging->SetRouterHealth(&Health); },
                                       [Logging] { Logging->SetRouterHealth(nullptr); });

  TRouterHealthThread::TOptions Options;
  Options.CycleHook = Setup.CycleHook;
  Options.CycleMs = 1000 / static_cast<uint32_t>(Scale);
  TRouterHealthThread& Thread =
      Context.Lifetime.Make<TRouterHealthThread>(&Health, Reboot, std::move(Options));
  // Set before Start so that the first cycle already works with the start-up time-out;
  // StartHealthSupervision replaces it with the running one.
  Thread.SetTimeOut(Setup.StartupTimeOut);
  Thread.Start();
  Context.Services.Provide(Thread);
  // The same object is provided again under its base type, so code that only sends heartbeats can
  // look it up without knowing the health thread's class.
  Context.Services.Provide<TThreadHeartbeatMonitor>(Thread);

  TMainThreadHeartbeat& Main = Context.Lifetime.Make<TMainThreadHeartbeat>(NextThreadHeartbeatID());
  // The thread is already running here, so registration has to work alongside its cycles.
  Thread.RegisterThread(Main.ThreadID, "corvalinglobals");
  Context.Services.Provide(Main);
}

void StartHealthSupervision(TServiceContext& Context)
{
  // Without all three there is nothing to supervise, and the server starts without it.
  TRouterHealthThread* Thread = Context.Services.Find<TRouterHealthThread>();
  TThreadHeartbeatMonitor* Monitor = Context.Services.Find<TThreadHeartbeatMonitor>();
  const TMainThreadHeartbeat* Main = Context.Services.Find<TMainThreadHeartbeat>();
  if (!Thread || !Monitor || !Main)
    return;
  const THealthMonitorSetup& Setup = Context.Services.Need<THealthMonitorSetup>();
  Thread->SetTimeOut(Setup.RunningTimeOut);
  // Dividing the intervals by Scale keeps the heartbeats in step with the health thread: at Scale
  // 10 both its cycle and the job's interval are a tenth as long.
  const int32_t Scale = std::max(Setup.TimeScale, 1);
  // The router's scheduled jobs beat for the main thread; without them (a
  // server of the tests) a job of its own does.
  if (TRouterScheduledTasks* Tasks = Context.Services.Find<TRouterScheduledTasks>())
    Context.Lifetime.Make<TRouterJobAssignment>(
        *Tasks, rjMainThreadHeartbeat, [Monitor, ID = Main->ThreadID] { Monitor->Heartbeat(ID); }, Scale);
  else
    Context.Lifetime.Make<TMainThreadHeartbeatJob>(GetTaskletManager(), *Monitor, Main->ThreadID,
                                                   TMainThreadHeartbeatJob::IntervalMs / Scale,
                                                   TMainThreadHeartbeatJob::MaxDeferralMs / Scale);
  TRouterHealth* Health = Context.Services.Find<TRouterHealth>();
  TCPULoadSampling* Sampling = Context.Services.Find<TCPULoadSampling>();
  // Without a sampling no meter is attached here, and Refresh has nothing to copy.
  if (Health && Sampling)
  {
    TCPULoadInfo* Load = Health->GetCPULoad();
    TCPULoadMeter* Meter = &Sampling->Meter();
    Context.Lifetime.Make<THealthLink>([Load, Meter] { Load->AttachMeter(Meter); },
                                       [Load] { Load->AttachMeter(nullptr); });
  }
}

} // namespace

void InstallHealthServices(TServiceSlots& Slots)
{
  Slots.CreateHealthThread = &CreateHealthThread;
  // Beats under the main thread's registered ID, and does nothing until CreateHealthThread has
  // provided the monitor and that ID.
  Slots.Heartbeat = [](TServiceContext& Context)
  {
    TThreadHeartbeatMonitor* Monitor = Context.Services.Find<TThreadHeartbeatMonitor>();
    const TMainThreadHeartbeat* Main = Context.Services.Find<TMainThreadHeartbeat>();
    if (Monitor && Main)
      Monitor->Heartbeat(Main->ThreadID);
  };
  Slots.StartHealthSupervision = &StartHealthSupervision;
}

// Call it once both the health object and the row are provided; if either is absent it returns
// without a link and does not try again.
void LinkHealthRow(TServiceContext& Context)
{
  TRouterHealth* Health = Context.Services.Find<TRouterHealth>();
  TvpnRouterHealthInformation* Row = Context.Services.Find<TvpnRouterHealthInformation>();
  if (!Health || !Row)
    return;
  Context.Lifetime.Make<THealthLink>([Health, Row] { Health->AttachHealthRow(Row); },
                                     [Health] { Health->AttachHealthRow(nullptr); });
}

} // namespace corvalin
