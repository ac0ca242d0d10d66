// Restarting the machine through the kernel's magic system-request keys, which
// works even when user space is in trouble; the reboot system call is only the
// fallback. Every action that reaches the kernel goes through the host actions
// (hostactions.h), so that tests and the sandbox drive the whole road without
// touching the host.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

inline constexpr const char* SysRqEnablePath = "/proc/sys/kernel/sysrq";
inline constexpr const char* SysRqTriggerPath = "/proc/sysrq-trigger";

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
