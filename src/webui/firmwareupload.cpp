/*
 * Takes an uploaded package from the connection to the install script. Receive stores it in a
 * file, Unpack reads it into the package folder, PrepareLocalUpdate clears the old result and
 * returns the command for the caller to run, and HandOver acts on the status word that ReadStatus
 * gives. FBusy spans these steps: a successful Unpack leaves it set, so the caller must call
 * Finish when the run ends.
 */
#include "webui/firmwareupload.h"

#include "config/configtext.h"
#include "foundation/log.h"
#include "webui/toolupload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

namespace corvalin
{

namespace
{

struct TPackageRefusal
{
  int32_t Result;
  // Null when Unpack should write no log line for this result; the reply is still returned.
  const char* LogLine;
  const char* Reply;
};

constexpr TPackageRefusal PackageRefusals[] = {
    {1, "The uploaded firmware image is corrupt.", "Update file is corrupt."},
    {2, "The uploaded firmware image has a checksum mismatch.", "Update file has invalid checksum"},
    {3, "The uploaded firmware image is not suitable for this router.",
     "Update file is not compatible with this router"},
    {4, nullptr, "Update file is too new for this router"},
    {5, "The uploaded firmware image carries no signature of a trusted key.",
     "Update file is not signed. Tick the box to install a package without a signature."},
};

} // namespace

// Serves as the Accept callback of ReadPackage. Versions 0 and 2 pass; 1 and everything from 3 up
// are refused.
bool TManualFirmwareUpdate::AcceptGeneration(int32_t FormatVersion)
{
  if (FormatVersion == 1)
  {
    Log(lsError, "You can not downgrade this firmware to a classic firmware release using this tool.");
    return false;
  }
  if (FormatVersion >= 3)
  {
    Log(lsError, "This firmware generation is not supported by this tool.");
    return false;
  }
  return true;
}

bool TManualFirmwareUpdate::Receive(THTTPConnection& Request, TToolUpload& Upload)
{
  // Never in memory: a package is large and several browsers may upload.
  return Upload.Receive(Request, FSystem.BasePath(), MaxUploadLength, 0);
}

std::string TManualFirmwareUpdate::Unpack(TToolUpload& Upload, bool AllowUnsigned)
{
  // Tested before FBusy is claimed, so this return has nothing to release.
  if (!Upload.Stream())
    return "Invalid Update-File";
  bool Expected = false;
  // Test and claim are one atomic step, so of two simultaneous uploads just one goes on. The loser
  // must not call Finish, which would release the winner's claim.
  if (!FBusy.compare_exchange_strong(Expected, true, std::memory_order_acq_rel))
    return "Another firmware upload is being installed";
  int32_t Result = -1;
  try
  {
    Log(lsNotice, "Offline-Update uploaded");
    const std::string Folder = PackageFolder();
    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    Log(lsInformational, "Unpacking Offline-Update. This may take a while.");
    FSystem.PrepareForUnpack();
    // Unpacking has to start at the first byte, wherever receiving left the stream's position.
    Upload.Stream()->Seek(0, soBeginning);
    Result = FSystem.ReadPackage(*Upload.Stream(), Folder, AcceptGeneration, AllowUnsigned);
  }
  catch (const std::exception& E)
  {
    // The exception ends here as an invalid package; if it escaped, FBusy would stay set and block
    // later uploads.
    LogInternalException("6A2D94E0B7C1F358", E);
    Result = -1;
  }
  if (Result < 0)
  {
    Log(lsError, "The uploaded firmware image is invalid.");
    Finish();
    return "Invalid Update-File";
  }
  for (const TPackageRefusal& Refusal : PackageRefusals)
    if (Refusal.Result == Result)
    {
      if (Refusal.LogLine)
        Log(lsError, Refusal.LogLine);
      Finish();
      return Refusal.Reply;
    }
  Log(lsNotice,
      "The uploaded Offline-Update will now be installed. The router will reboot after this has completed.");
  return {};
}

std::vector<std::string> TManualFirmwareUpdate::PrepareLocalUpdate()
{
  // A result an earlier run left behind would be read as this one's.
  const std::string Status = FSystem.StatusFile();
  // ENOENT only means that there is no earlier result. Other failures are logged and the update
  // goes on.
  if (::unlink(Status.c_str()) != 0 && errno != ENOENT)
    Log(lsError, "Cannot remove the earlier firmware update result " + Status + ": " + std::strerror(errno));
  Log(lsNotice, "Offline-Update will now be activated, the router will reboot soon.");
  return FSystem.LocalUpdateCommand();
}

std::string TManualFirmwareUpdate::ReadStatus() const
{
  const std::string Text = FSystem.ReadStatusFile();
  // An empty text becomes "fail", which HandOver answers with hoNotVerified.
  return Text.empty() ? std::string("fail") : Text;
}

THandOverResult TManualFirmwareUpdate::HandOver(const std::string& Status)
{
  if (configtext::Upper(Status) != "DOWNLOADED")
    return hoNotVerified;
  // The driver must accept the update before the script starts; if it is busy, nothing is
  // installed. FBusy is not released here in either case.
  if (!FSystem.BeginManualUpdate())
    return hoRefused;
  FSystem.StartInstall();
  return hoInstalling;
}

} // namespace corvalin
