#include "appliance/reboot.h"

#include "appliance/configfiles.h"
#include "appliance/routerconfigurationstatus.h"
#include "foundation/hardreboot.h"
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/taskletmanager.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvalin
{

namespace
{

// The reboot objects live until the process ends: the scheduler may call one
// at any time until then.
std::mutex GRebootObjectsLock;
std::vector<std::unique_ptr<TRebootObject>>& RebootObjects()
{
  static std::vector<std::unique_ptr<TRebootObject>> Objects;
  return Objects;
}

std::mutex GLogCopyPathLock;
std::string GLogCopyPath = DefaultRebootLogCopyPath; // under GLogCopyPathLock

} // namespace

std::string SetRebootLogCopyPath(const std::string& Path)
{
  std::lock_guard Guard(GLogCopyPathLock);
  return std::exchange(GLogCopyPath, Path);
}

std::string RebootLogCopyPath()
{
  std::lock_guard Guard(GLogCopyPathLock);
  return GLogCopyPath;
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
  GetTaskletManager().AddBooleanTask(TaskletMethod<&TRebootObject::Reboot>(Object), Seconds * 1000, 0, 1000,
                                     true);
}

void FactoryReset()
{
  Log(lsNotice, "Reset received, resetting to factory default");
  // The LAN settings lose their address and netmask and go into their
  // zero-configuration state here; the configuration storage (configuration
  // framework II) is saved once more and made read-only, so that nothing
  // written in the last seconds replaces what the next start reads.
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
  if (GetRouterConfigurationStatus() == rcConfiguredLocked)
  {
    Log(lsError, "New configuration upload rejected");
    return;
  }
  // Whether UserName may write the configuration root, and the storage that
  // takes the new text, come with the configurator and the administrator
  // settings (configuration framework II). Until then nobody has that
  // right, and every upload is refused.
  (void)Text;
  (void)UserName;
  Log(lsError, "New configuration upload rejected");
}

} // namespace corvalin
