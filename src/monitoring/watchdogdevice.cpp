#include "monitoring/watchdogdevice.h"

#include "foundation/descriptorio.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"

#include <cerrno>

namespace corvalin
{

TWatchdogDevice::TWatchdogDevice() : FDevice(HostActions().OpenWatchdog())
{
  if (!FDevice.Valid())
    LogFmt(lsEmergency, "Software Watchdog could not be opened (Errorcode ", errno, ")");
}

bool TWatchdogDevice::Feed()
{
  if (FStopped.load(std::memory_order_relaxed))
    return false;
  if (!FDevice.Valid())
  {
    FDevice.Reset(HostActions().OpenWatchdog());
    if (FDevice.Valid())
      Log(lsInformational, "Reopened Software Watchdog");
    else
      LogFmt(lsEmergency, "Software Watchdog could not be reopened (Errorcode ", errno, ")");
  }
  if (!FDevice.Valid())
  {
    Log(lsEmergency, "Software Watchdog is not open!");
    return false;
  }
  if (!WriteAll(FDevice.Get(), "A"))
  {
    // Opened again in the next cycle: a device that failed once may work
    // after a reopen, and the kernel counts from the last good write.
    LogFmt(lsEmergency, "Software Watchdog could not be written (Errorcode ", errno, ")");
    FDevice.Reset();
    return false;
  }
  FWrites.fetch_add(1, std::memory_order_relaxed);
  return true;
}

} // namespace corvalin
