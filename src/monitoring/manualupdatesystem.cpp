/*
 * Carries out the steps of a manual firmware upload by passing them to the update driver, the
 * package reader, the health monitor and two scripts. It keeps no progress of its own between
 * calls: the base path, the signing keys and the health monitor are looked up afresh each time.
 * PrepareForUnpack belongs before ReadPackage, as it frees memory and silences the memory guard
 * for the unpacking.
 */
#include "monitoring/manualupdatesystem.h"

#include "appliance/serviceslots.h"
#include "config/deviceidentity.h"
#include "foundation/hostactions.h"
#include "foundation/systemcommands.h"
#include "monitoring/cpuloadinfo.h"
#include "monitoring/memoryguard.h"
#include "monitoring/routerhealth.h"
#include "monitoring/updatepackage.h"
#include "monitoring/updatepackagesignature.h"
#include "monitoring/updates.h"
#include "monitoring/wwanimagecache.h"

#include <sys/stat.h>

#include <fstream>

namespace corvalin
{

std::string UpdateBasePath(const std::string& ConfFile)
{
  std::ifstream File(ConfFile);
  std::string Line;
  // A configuration file is a few lines; more is not looked at.
  for (int32_t Count = 0; Count < 256 && std::getline(File, Line); ++Count)
  {
    // The key must start the line, so an indented or commented-out BASEPATH is passed over.
    if (Line.size() > 4096 || Line.rfind("BASEPATH=", 0) != 0)
      continue;
    std::string Value = Line.substr(9);
    while (!Value.empty() && (Value.back() == '\r' || Value.back() == ' '))
      Value.pop_back();
    // Only a matching pair of quotes is dropped: '/data' becomes /data and is returned as /data/,
    // while a lone opening quote stays and fails the test for a leading slash.
    if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front())
      Value = Value.substr(1, Value.size() - 2);
    struct stat Info;
    // The first BASEPATH line decides: when its value is not an absolute path to an existing
    // directory, the search ends and the default is returned without trying later lines.
    if (Value.empty() || Value.front() != '/' || ::stat(Value.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode))
      break;
    return Value.back() == '/' ? Value : Value + "/";
  }
  return "/tmp/";
}

TManualUpdateSystem::TManualUpdateSystem(TRouterUpdates& Updates, const TServiceRegistry* Services,
                                         std::string KeysFile, std::string ConfFile)
    : FUpdates(Updates), FServices(Services), FKeysFile(std::move(KeysFile)), FConfFile(std::move(ConfFile))
{
}

bool TManualUpdateSystem::ManualUploadAllowed() const
{
  const TAutoUpdateStatus Status = FUpdates.GetUpdateStatus();
  return Status == usIdle || Status == usUpdatesAvailable;
}

void TManualUpdateSystem::PrepareForUnpack()
{
  TRouterHealth* Health = FServices ? FServices->Find<TRouterHealth>() : nullptr;
  if (Health && Health->GetCPULoad())
    Health->GetCPULoad()->Suspend();
  // Writing 3 asks Linux to free the page cache as well as cached dentries and inodes.
  HostActions().WriteProcFile(DropCachesPath, "3");
  // Zero watermarks: no warning, cache drop or restart while it unpacks; the
  // restart into the new firmware sets them anew.
  if (Health)
    Health->MemoryGuard().SetWatermarks(TMemoryWatermarks{});
}

int32_t TManualUpdateSystem::ReadPackage(TStream& Source, const std::string& Folder,
                                         const std::function<bool(int32_t FormatVersion)>& Accept,
                                         bool AllowUnsigned)
{
  const TUpdateSigningKeys Keys = TUpdateSigningKeys::LoadFile(FKeysFile);
  TUpdatePackageOptions Options;
  Options.FirmwareVersion = DeviceIdentity().FirmwareVersion;
  // Options holds only a pointer to Keys, so Keys must live until ReadUpdatePackage returns.
  Options.TrustedKeys = &Keys;
  Options.AllowUnsigned = AllowUnsigned;
  return ReadUpdatePackage(
      Source, Folder, [&Accept](int32_t Version, const std::string&, TDateTime) { return Accept(Version); },
      Options);
}

std::vector<std::string> TManualUpdateSystem::LocalUpdateCommand() const
{
  return {FUpdates.Environment().ScriptFolder + "/local-update"};
}

std::string TManualUpdateSystem::StatusFile() const
{
  return FUpdates.Environment().StatusFile;
}

std::string TManualUpdateSystem::ReadStatusFile() const
{
  return FUpdates.ReadStatusResult();
}

bool TManualUpdateSystem::BeginManualUpdate()
{
  return FUpdates.BeginManualUpdate();
}

void TManualUpdateSystem::StartInstall()
{
  RunDetached(FUpdates.Environment().ScriptFolder + "/install-update");
}

void TManualUpdateSystem::FreeSpaceForUpload()
{
  FlushWWANImageCache();
}

} // namespace corvalin
