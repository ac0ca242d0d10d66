// The update system as the web UI's manual firmware upload meets it
// (webui/firmwareupload.h): the driver's status and hand-over, the package
// reader with the shipped signing keys, the local update and install
// scripts, and the health monitor switched off while a package unpacks.
#pragma once

#include "webui/firmwareupload.h"

#include <string>

namespace corvalin
{

class TRouterUpdates;
class TServiceRegistry;

// "/tmp/", or the directory BASEPATH names in ConfFile (KEY=value lines;
// quotes around the value are dropped) when that directory exists; always
// ending in "/".
std::string UpdateBasePath(const std::string& ConfFile = "/etc/update.conf");

class TManualUpdateSystem : public IFirmwareUpdateSystem
{
public:
  // Services: where the health monitor is found when a package unpacks (it
  // may be made after this object); KeysFile: the shipped public keys.
  TManualUpdateSystem(TRouterUpdates& Updates, const TServiceRegistry* Services, std::string KeysFile,
                      std::string ConfFile = "/etc/update.conf");

  bool ManualUploadAllowed() const override;
  std::string BasePath() const override { return UpdateBasePath(FConfFile); }
  void PrepareForUnpack() override;
  int32_t ReadPackage(TStream& Source, const std::string& Folder,
                      const std::function<bool(int32_t FormatVersion)>& Accept, bool AllowUnsigned) override;
  std::vector<std::string> LocalUpdateCommand() const override;
  std::string StatusFile() const override;
  std::string ReadStatusFile() const override;
  bool BeginManualUpdate() override;
  void StartInstall() override;
  // Flushes the process's WWAN image cache.
  void FreeSpaceForUpload() override;

private:
  TRouterUpdates& FUpdates;
  const TServiceRegistry* FServices;
  std::string FKeysFile;
  std::string FConfFile;
};

} // namespace corvalin
