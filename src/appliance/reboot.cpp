#include "appliance/reboot.h"

#include "appliance/appserver.h"
#include "appliance/configfiles.h"
#include "appliance/routerconfigurationstatus.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/xmlstrings.h"
#include "foundation/hardreboot.h"
#include "foundation/lockedvalue.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/programpaths.h"
#include "foundation/taskletmanager.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvalin
{

namespace
{

// Long enough for the log thread to write a burst, short enough that a stuck
// log thread cannot hold up the reboot.
constexpr uint32_t LogFlushMs = 1000;

// The reboot objects live until the process ends: the scheduler may call one
// at any time until then.
std::mutex GRebootObjectsLock;
std::vector<std::unique_ptr<TRebootObject>>& RebootObjects()
{
  static std::vector<std::unique_ptr<TRebootObject>> Objects;
  return Objects;
}

TLockedValue<std::string>& LogCopyPath()
{
  static TLockedValue<std::string> Path(DefaultRebootLogCopyPath);
  return Path;
}

// The storage of the running configuration; none before it exists.
TConfigurationStorage* RunningStorage()
{
  TConfigurator* Configurator = GetConfigurator();
  return Configurator ? Configurator->GetStorage() : nullptr;
}

} // namespace

std::string SetRebootLogCopyPath(const std::string& Path)
{
  return LogCopyPath().Exchange(Path);
}

std::string RebootLogCopyPath()
{
  return LogCopyPath().Get();
}

void TRebootObject::Reboot(bool ReturnAfter)
{
  HardReboot(ReturnAfter);
}

void ScheduleReboot(const std::string& Reason, bool CopyLog, int32_t Seconds)
{
  (void)Reason;
  if (CopyLog)
  {
    if (TLogging* Logging = GetLogging())
    {
      // The lines that led to the reboot must be in the copy, not still in
      // the log thread's queue. On the log thread itself (a listener that
      // reboots) the wait returns at once and the copy has what is written.
      Logging->Flush(LogFlushMs);
      try
      {
        Logging->SaveLogCopy(RebootLogCopyPath());
      }
      catch (const std::exception& E)
      {
        LogFmt(lsError, "Could not copy the log to ", RebootLogCopyPath(), ": ", E.what());
      }
    }
  }
  TRebootObject* Object;
  {
    std::lock_guard Guard(GRebootObjectsLock);
    RebootObjects().push_back(std::make_unique<TRebootObject>());
    Object = RebootObjects().back().get();
  }
  // The scheduler counts in 32-bit milliseconds: a delay that does not fit
  // becomes the longest one that does, a negative one none.
  constexpr int32_t LongestDelay = std::numeric_limits<int32_t>::max() / 1000;
  const int32_t DelayMs = std::clamp<int32_t>(Seconds, 0, LongestDelay) * 1000;
  GetTaskletManager().AddBooleanTask(TaskletMethod<&TRebootObject::Reboot>(Object), DelayMs, 0, 1000, true);
}

void FactoryReset()
{
  Log(lsNotice, "Reset received, resetting to factory default");
  // The LAN settings lose their address and netmask and go into their
  // zero-configuration state here.
  // Saved once more, then nothing written in the last seconds may replace
  // what the next start reads.
  if (TConfigurationStorage* Storage = RunningStorage())
  {
    TLockGuard Guard(Storage->Lock());
    Storage->Save();
    Storage->SetReadOnly(true);
  }
  ::unlink(ConfigurationXMLPath().c_str());
  ::unlink(ConfigurationBinPath().c_str());
  ::unlink(ClassicConfigurationPath().c_str());
  if (FileExists(ConfigurationTemplatePath()) &&
      !CopyTextFileLines(ConfigurationTemplatePath(), ConfigurationXMLPath()))
    LogFmt(lsError, "Could not copy ", ConfigurationTemplatePath(), " to ", ConfigurationXMLPath());
  ScheduleReboot("Factory reset", false, 3);
}

void GetRemoteModuleList(std::string& Reply)
{
  Reply = "ERROR";
}

void AcceptUploadedConfiguration(std::string& Reply, const std::string& Text, const std::string& UserName)
{
  Reply = "ERROR";
  // The new text replaces the administrator accounts too, so only who may
  // already change everything may upload it.
  TConfigurator* Configurator = GetConfigurator();
  TConfigurationStorage* Storage = RunningStorage();
  if (GetRouterConfigurationStatus() == rcConfiguredLocked || !Configurator || !Storage || UserName.empty() ||
      !Configurator->HasWriteAccess("", UserName))
  {
    Log(lsError, "New configuration upload rejected");
    return;
  }
  LogFmt(lsInformational, "New configuration uploaded, size ", static_cast<uint64_t>(Text.size()));
  // Stored as it arrives and read only by the next start: a text that would
  // load as an empty tree would cost the device its configuration.
  if (Text.empty() || !ParsesAsConfiguration(Text))
  {
    Log(lsError, "New configuration upload refused: it is no complete configuration");
    return;
  }
  // The way out of a read-only storage too (a configuration that could not
  // be read): the upload replaces the file that made it so. When it cannot
  // be stored, nothing reboots into a file that was never written.
  if (!Storage->ReplaceForRestart(Text))
  {
    Log(lsError, "New configuration upload could not be stored");
    return;
  }
  Reply = "OK";
  ScheduleReboot("Configuration upload", false, 1);
}

} // namespace corvalin
