// Restarting the machine through the kernel's magic system-request keys, which
// works even when user space is in trouble; the reboot system call is only the
// fallback. Every action that reaches the kernel is replaceable, so that tests
// and the sandbox drive the whole road without touching the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

inline constexpr const char* SysRqEnablePath = "/proc/sys/kernel/sysrq";
inline constexpr const char* SysRqTriggerPath = "/proc/sysrq-trigger";

struct THardRebootActions
{
  std::function<void()> Sync;                // sync(2)
  std::function<void(uint32_t Ms)> Sleep;    // pause between the keys
  std::function<void()> RebootSystemCall;    // reboot(2) with RB_AUTOBOOT
  std::function<void(int Code)> ExitProcess; // ends the process without unwinding
};

// The machine's own actions.
THardRebootActions SystemHardRebootActions();
// Replaces the process-wide actions (start-up or tests, before any thread can
// reboot) and returns the previous ones.
THardRebootActions SetHardRebootActions(THardRebootActions Actions);

// Start-up: writes "1" to EnablePath (every system-request function enabled)
// and, when that worked, opens TriggerPath for writing and keeps it open until
// CloseSysRqTrigger or the end of the process. The daemon passes
// SysRqEnablePath and SysRqTriggerPath. True when the trigger is open.
bool OpenSysRqTrigger(const std::string& EnablePath, const std::string& TriggerPath);
void CloseSysRqTrigger();
bool SysRqTriggerOpen();

// Syncs twice, then writes "s" (emergency sync), waits 5000 ms, writes "u"
// (remount read-only) and "b" (reboot) to the trigger. When any key could not
// be written, falls back to the reboot system call. Without ReturnAfter the
// process then ends with exit code 0; otherwise the call returns while the
// machine goes down.
void HardReboot(bool ReturnAfter);

} // namespace corvalin
