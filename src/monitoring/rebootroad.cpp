/*
 * Carries a reboot through two stages: Request starts the scheduled one, and Cycle counts towards
 * the direct one. FRequested arms the count, and the other flags record which steps are done, so
 * repeated calls take up only what is open. Only FRequested is atomic, so Request and Cycle belong
 * on the same thread.
 */
#include "monitoring/rebootroad.h"

#include "appliance/appserver.h"
#include "appliance/reboot.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "foundation/hardreboot.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "monitoring/watchdogdevice.h"

#include <exception>
#include <utility>

namespace corvalin
{

TRebootActions TRebootActions::System(int32_t DelaySeconds)
{
  TRebootActions Actions;
  Actions.MakeStorageReadOnly = []
  {
    TConfigurator* Configurator = GetConfigurator();
    TConfigurationStorage* Storage = Configurator ? Configurator->GetStorage() : nullptr;
    if (!Storage)
      return;
    TLockGuard Guard(Storage->Lock());
    Storage->SetReadOnly(true);
  };
  // The qualified name selects the free function; unqualified it would find the member of the same
  // name.
  Actions.ScheduleReboot = [DelaySeconds](const std::string& Reason)
  { corvalin::ScheduleReboot(Reason, true, DelaySeconds); };
  Actions.RebootNow = [] { HardReboot(false); };
  return Actions;
}

TRebootRoad::TRebootRoad(TRebootActions Actions, TWatchdogDevice* Watchdog, int32_t Fallback)
    : FActions(std::move(Actions)), FWatchdog(Watchdog), FFallbackCycles(Fallback)
{
}

void TRebootRoad::Request(const std::string& Reason, bool MakeStorageReadOnly)
{
  // Only the first reason is kept, and later attempts to schedule use it too.
  if (!FRequested.load(std::memory_order_relaxed))
  {
    FReason = Reason;
    FRequested.store(true, std::memory_order_relaxed);
  }
  if (MakeStorageReadOnly && !FStorageReadOnly)
  {
    if (FActions.MakeStorageReadOnly)
      FActions.MakeStorageReadOnly();
    FStorageReadOnly = true;
  }
  if (FScheduled || !FActions.ScheduleReboot)
    return;
  try
  {
    FActions.ScheduleReboot(FReason);
    // Set only after the call returned, so an exception leaves the next request free to try again.
    FScheduled = true;
  }
  catch (const std::exception& E)
  {
    // Tried again by the next request; the fall-back comes in any case.
    LogFmt(lsError, "The reboot could not be scheduled: ", E.what());
  }
}

void TRebootRoad::Cycle()
{
  if (!FRequested.load(std::memory_order_relaxed) || FFellBack)
    return;
  // With a fallback of 30, the first 29 cycles after the request return here and the 30th goes on.
  if (++FCyclesSinceRequest < FFallbackCycles)
    return;
  // Limits the direct reboot to one attempt.
  FFellBack = true;
  LogFmt(lsEmergency, "The scheduled reboot did not happen within ", FFallbackCycles,
         " seconds, rebooting directly.");
  // Feeding stops first, so that the hardware watchdog can still reset the machine if RebootNow
  // hangs.
  if (FWatchdog)
    FWatchdog->StopFeeding();
  if (FActions.RebootNow)
    FActions.RebootNow();
}

} // namespace corvalin
