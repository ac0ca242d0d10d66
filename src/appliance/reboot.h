// The three roads that end in a reboot of the appliance: every reboot request,
// the factory reset and the upload of a complete new configuration. All of
// them go through ScheduleReboot, which keeps a copy of the log when asked
// and reboots through the kernel's system-request keys some seconds later on
// the tasklet scheduler's thread.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

inline constexpr const char* DefaultRebootLogCopyPath = "/root/Corvalin_log";

// Where ScheduleReboot copies the log; start-up or tests only. Returns the
// previous path.
std::string SetRebootLogCopyPath(const std::string& Path);
std::string RebootLogCopyPath();

// The object the scheduler calls back; each ScheduleReboot makes its own.
class TRebootObject
{
public:
  // Syncs and reboots (HardReboot); with ReturnAfter the call returns while
  // the machine goes down.
  void Reboot(bool ReturnAfter);
};

// Copies the log first when CopyLog is set, with every line logged before the
// call (waits up to a second for the log thread; a failed copy does not stop
// the reboot), then schedules the reboot Seconds from now and returns. Reason is
// for the caller's reading only. Any thread.
void ScheduleReboot(const std::string& Reason, bool CopyLog, int32_t Seconds);

// Back to factory settings: the configuration files go, the factory template
// (when there is one) becomes the next start's configuration, and the
// appliance reboots 3 s later.
void FactoryReset();

// The remote configuration actions "getmodulelist" and "uploadconfig".
void GetRemoteModuleList(std::string& Reply);
// Replaces the whole configuration, administrator accounts included, with
// Text and reboots a second later: only for an administrator (UserName, as
// the web server authenticated them) with write rights on the configuration
// root, never while the configuration is locked, and only with a complete
// configuration text. It is also the way out of a read-only storage (a
// configuration file that could not be read). Reply is "OK" only once the
// text is stored; then the storage is read-only and the reboot scheduled.
void AcceptUploadedConfiguration(std::string& Reply, const std::string& Text, const std::string& UserName);

} // namespace corvalin
