// Whether this process runs inside scripts/sandbox with nothing of the
// machine's reboot machinery within reach: the sandbox's own PID namespace
// and host name, no kernel system-request trigger and no watchdog device.
// The test programs and test builds that drive the real reboot road or feed
// the watchdog refuse to run without it.
#pragma once

#include "foundation/hardreboot.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvalin::test
{

inline bool InsideTheSandbox()
{
  // The host's first PID namespace; the sandbox has one of its own.
  constexpr ino_t HostPidNamespace = 4026531836;
  constexpr long ProcSuperMagic = 0x9fa0;
  char Host[64] = {};
  struct stat Namespace;
  if (!std::getenv("SANDBOX_STATE") || ::gethostname(Host, sizeof Host - 1) != 0 ||
      std::string(Host) != "sandbox" || ::stat("/proc/self/ns/pid", &Namespace) != 0 ||
      Namespace.st_ino == HostPidNamespace)
    return false;
  // A watchdog that is a device would restart the machine once fed.
  struct stat Watchdog;
  if (::stat("/dev/watchdog", &Watchdog) == 0 && S_ISCHR(Watchdog.st_mode))
    return false;
  // A trigger that is the kernel's own would reboot the machine.
  struct statfs Trigger;
  return ::statfs(SysRqTriggerPath, &Trigger) != 0 || Trigger.f_type != ProcSuperMagic;
}

} // namespace corvalin::test
