// The health monitor's part of the daemon's start-up (appliance/serviceslots.h):
// the supervision thread with the health object and the watchdog at the
// bootstrap, the main thread's heartbeats, the health row of the private MIB,
// and the supervision of the running services.
#pragma once

#include "monitoring/rebootroad.h"
#include "monitoring/routerhealththread.h"

#include <cstdint>
#include <functional>

namespace corvalin
{

struct TServiceContext;
struct TServiceSlots;

// What the start-up may change of the health monitor before it is created;
// found in the service registry (the test build's fault switches provide
// one), the defaults otherwise.
struct THealthMonitorSetup
{
  int32_t StartupTimeOut = TRouterHealthThread::StartupTimeOut; // seconds, while the services start
  int32_t RunningTimeOut = TRouterHealthThread::DefaultTimeOut; // seconds, once they run
  // Free memory in KiB instead of the kernel's figure.
  std::function<int64_t()> AvailableMemoryKiB;
  // Runs first in every supervision cycle.
  std::function<void()> CycleHook;
  // Nominal seconds per real second: the supervision cycle and the main
  // thread's heartbeat job come this much more often, so the time-outs and
  // the reboot fall-back pass this much faster. Only test builds change it.
  int32_t TimeScale = 1;
  // Real seconds between the reboot's scheduling and its run.
  int32_t RebootDelaySeconds = TRebootActions::DefaultDelaySeconds;
};

// The main thread's record with the health monitor.
struct TMainThreadHeartbeat
{
  uint64_t ThreadID = 0;
};

// Fills CreateHealthThread, Heartbeat and StartHealthSupervision.
void InstallHealthServices(TServiceSlots& Slots);
// Part of RegisterSNMPObjects: the health object fills the MIB's health row
// (provided by then).
void LinkHealthRow(TServiceContext& Context);

} // namespace corvalin
