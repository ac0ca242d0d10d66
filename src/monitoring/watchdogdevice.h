// The kernel's hardware watchdog as the health monitor feeds it: opened at
// creation, one "A" written per supervision cycle, opened again in the next
// cycle after any failure. It is never closed while the daemon runs and the
// magic close character is never written, so a daemon that dies or hangs
// leaves the kernel to restart the machine. The device is reached through
// the host actions (hostactions.h), so tests and the sandbox feed a
// stand-in.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TWatchdogDevice
{
public:
  // Opens the device; a failure is logged and retried by Feed.
  TWatchdogDevice();
  TWatchdogDevice(const TWatchdogDevice&) = delete;
  TWatchdogDevice& operator=(const TWatchdogDevice&) = delete;

  // One cycle: reopens the device when it is not open, then writes "A".
  // False when nothing was written. Only the supervision thread calls it.
  bool Feed();
  // Stops the feeding for good (a reboot that must not be held off).
  void StopFeeding() { FStopped.store(true, std::memory_order_relaxed); }
  bool IsOpen() const { return FDevice.Valid(); }
  // Writes that reached the device so far.
  int64_t Writes() const { return FWrites.load(std::memory_order_relaxed); }

private:
  TUniqueDescriptor FDevice;
  std::atomic<int64_t> FWrites{0};
  std::atomic<bool> FStopped{false};
};

} // namespace corvalin
