// The manual firmware upload shared by the AJAX and the plain HTML
// configurator: an offline update package arrives as a multipart upload, is
// unpacked into the update folder, checked by the platform's local update
// script and handed to the firmware update driver, whose install script
// installs it and restarts the appliance.
//
// The web UI reaches the update system (package reader, driver, health
// monitor, scripts; all of src/monitoring) only through
// IFirmwareUpdateSystem. What this engine adds:
// - the upload goes straight to a file of the update base path (at most
//   256 MiB, never held in memory) and that file is removed however the
//   request ends;
// - one upload is installed at a time, and only while the driver is idle or
//   merely knows of updates;
// - packages must carry a signature a shipped key checks, unless the
//   administrator ticked that an unsigned package may be installed (the
//   reader logs that at Warning); the integrity checksum is always checked;
// - the result texts and log lines of each refusal.
// Rights (write on the configuration's root) are the registries' check.
#pragma once

#include "foundation/streams.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

class THTTPConnection;
class TToolUpload;

class IFirmwareUpdateSystem
{
public:
  virtual ~IFirmwareUpdateSystem() = default;
  // The driver is idle or only knows of available updates.
  virtual bool ManualUploadAllowed() const = 0;
  // Where uploads and the package folder go, ending in "/".
  virtual std::string BasePath() const = 0;
  // Switches the CPU load measurement and the memory guard off and drops the
  // page cache, so unpacking triggers no low-memory road.
  virtual void PrepareForUnpack() = 0;
  // The package reader's result byte (0 all written, 1 malformed, 2 checksum
  // or signature, 3 refused by Accept, 4 too new, 5 not signed) for Source
  // unpacked into Folder; Accept gets the package's format version.
  virtual int32_t ReadPackage(TStream& Source, const std::string& Folder,
                              const std::function<bool(int32_t FormatVersion)>& Accept,
                              bool AllowUnsigned) = 0;
  // The local update script's argument list and the file it leaves its
  // one-word result in; the file's text trimmed (empty when it cannot be
  // read).
  virtual std::vector<std::string> LocalUpdateCommand() const = 0;
  virtual std::string StatusFile() const = 0;
  virtual std::string ReadStatusFile() const = 0;
  // The driver takes over (status ready to install); false when busy.
  virtual bool BeginManualUpdate() = 0;
  // The install script, started detached.
  virtual void StartInstall() = 0;
  // Before an upload window opens: room for the package in the update folder
  // (the WWAN image cache, where there is one, gives its space back).
  virtual void FreeSpaceForUpload() {}
};

enum THandOverResult
{
  hoInstalling,
  // The driver was busy.
  hoRefused,
  // The local update script did not report "downloaded".
  hoNotVerified,
};

class TManualFirmwareUpdate
{
public:
  static constexpr int64_t MaxUploadLength = 268435456;
  static constexpr int32_t LocalUpdateTimeoutMs = 1800000;

  explicit TManualFirmwareUpdate(IFirmwareUpdateSystem& System) : FSystem(System) {}
  TManualFirmwareUpdate(const TManualFirmwareUpdate&) = delete;
  TManualFirmwareUpdate& operator=(const TManualFirmwareUpdate&) = delete;

  bool UploadAllowed() const { return FSystem.ManualUploadAllowed(); }
  void FreeSpaceForUpload() { FSystem.FreeSpaceForUpload(); }
  // The package folder: the base path + "localupdate/".
  std::string PackageFolder() const { return FSystem.BasePath() + "localupdate/"; }

  // The request's file part into a file of the base path; false without one
  // (Upload.Answered() says whether the web server answered already).
  bool Receive(THTTPConnection& Request, TToolUpload& Upload);

  // Unpacks the received package into the package folder: empty when it is
  // there, else the error reply (the log line is written). Only one unpack
  // and installation runs at a time.
  std::string Unpack(TToolUpload& Upload, bool AllowUnsigned);
  // The local update script's argument list, after the result of an earlier
  // run was removed.
  std::vector<std::string> PrepareLocalUpdate();
  // The script's result: the status file's text, trimmed ("fail" when it
  // cannot be read).
  std::string ReadStatus() const;
  // Hands a verified package to the driver and starts the install script.
  THandOverResult HandOver(const std::string& Status);
  // Ends the run that Unpack began (the next upload may start).
  void Finish() { FBusy.store(false, std::memory_order_release); }

  // The package generations this tool installs (format version 2; 0 from a
  // reader that does not tell); logs why when it refuses.
  static bool AcceptGeneration(int32_t FormatVersion);

private:
  IFirmwareUpdateSystem& FSystem;
  std::atomic<bool> FBusy{false};
};

} // namespace corvalin
