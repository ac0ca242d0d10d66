// How the health monitor reboots a stuck or starving appliance: the
// configuration storage is made read-only first where asked (so no save can
// run into the reboot), then the reboot is scheduled with a copy of the log
// (appliance/reboot.h). The scheduled reboot runs on the tasklet scheduler,
// which may itself be what is stuck: when the process still lives
// FallbackCycles supervision cycles after the first request, the monitor
// stops feeding the hardware watchdog and reboots directly from its own
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TWatchdogDevice;

struct TRebootActions
{
  std::function<void()> MakeStorageReadOnly;
  // Copies the log and schedules the reboot some seconds later; may throw
  // when the scheduler takes no more work.
  std::function<void(const std::string& Reason)> ScheduleReboot;
  // Reboots now, from the calling thread.
  std::function<void()> RebootNow;

  static constexpr int32_t DefaultDelaySeconds = 3;

  // The appliance's: the running configuration's storage, ScheduleReboot
  // with the log copy and DelaySeconds, HardReboot.
  static TRebootActions System(int32_t DelaySeconds = DefaultDelaySeconds);
};

class TRebootRoad
{
public:
  // About 30 s: the scheduled reboot needs 3 s and the system-request keys
  // 5 s more.
  static constexpr int32_t FallbackCycles = 30;

  // Fallback: the supervision cycles after the first request before the
  // direct reboot.
  explicit TRebootRoad(TRebootActions Actions = TRebootActions::System(), TWatchdogDevice* Watchdog = nullptr,
                       int32_t Fallback = FallbackCycles);
  TRebootRoad(const TRebootRoad&) = delete;
  TRebootRoad& operator=(const TRebootRoad&) = delete;

  // Requests the reboot; repeated requests only retry what did not work yet
  // (a schedule the scheduler refused, the storage when a later request asks
  // for it). Only the supervision thread calls it.
  void Request(const std::string& Reason, bool MakeStorageReadOnly);
  // Once per supervision cycle: the fall-back count-down.
  void Cycle();

  bool Requested() const { return FRequested.load(std::memory_order_relaxed); }
  bool Scheduled() const { return FScheduled; }
  bool StorageReadOnly() const { return FStorageReadOnly; }

private:
  TRebootActions FActions;
  TWatchdogDevice* FWatchdog;
  std::string FReason;
  std::atomic<bool> FRequested{false};
  bool FScheduled = false;
  bool FStorageReadOnly = false;
  bool FFellBack = false;
  int32_t FFallbackCycles;
  int32_t FCyclesSinceRequest = 0;
};

} // namespace corvalin
