/*
 * Answers a request of the manual firmware upload with a form, an error or the course of the
 * installation. Without a received upload the reply is the form, or the reason why none is
 * offered. With one, the package is unpacked, the update script runs and the driver's status picks
 * the closing text. The wait notices accompany the slow steps, so a path that fails after the
 * first of them has to end the wait before it answers.
 */
#include "webui/ajaxfirmwaretool.h"

#include "foundation/log.h"
#include "webui/ajaxshellthread.h"
#include "webui/firmwareupload.h"
#include "webui/toolupload.h"

namespace corvalin
{

namespace
{

constexpr std::string_view Title = "Manual Firmware Upload";
constexpr size_t MaxScriptLines = 1000;

} // namespace

std::string TAJAXConfigLocalUpdateTool::HandleRequest()
{
  TManualFirmwareUpdate* Update = Environment().FirmwareUpdate;
  if (!Update)
    return FormatError("Internal error");
  if (!CheckSourceObject(true).empty())
    return FormatError("You have no write permission for this object");
  const bool AllowUnsigned = Param("allowunsigned") == "1";
  TToolUpload Upload;
  // Tested before Receive, so an upload is not taken in while the driver is busy.
  const bool Allowed = Update->UploadAllowed();
  if (!Allowed || !Update->Receive(Request(), Upload))
  {
    // The request already has its answer here; the empty result adds no second one.
    if (Upload.Answered())
      return {};
    WriteToolStartReply("localupdate", Title, SubmitFileUpload, true, 0);
    BeginForm();
    WriteHeading(Title);
    if (Allowed)
    {
      WriteText(
          "Packages must carry the signature of a key this router trusts. A package without one is "
          "installed only when you tick the box below; its checksum is still checked, but nothing shows "
          "who made it.");
      BeginPanel("Settings");
      WriteCheckbox("Install a package without a signature", "allowunsigned", "1", false);
      WriteFileUploadField("Select local firmware image (*.bin):");
      EndPanel();
    }
    else
      WriteSubHeading(
          "<b>You can only upload a firmware manually when Update Status is idle.</b> Please disable "
          "automatic firmware updates and reboot the router.");
    EndForm();
    return FinishReply();
  }
  AsyncWait("Unpacking Offline-Update. This may take a while.");
  if (std::string Refused = Update->Unpack(Upload, AllowUnsigned); !Refused.empty())
  {
    AsyncEndWait();
    return FormatError(Refused);
  }
  // Unpack was the last step to read the upload, so it is let go before the script, which may run
  // for minutes.
  Upload.Release();
  AsyncWait("Offline-Update is installing. This may take a couple of minutes.");
  WriteToolStartReply("localupdate", Title, SubmitNone, true, 0);
  BeginForm();
  WriteHeading(Title);
  AsyncWait("Offline-Update will now be activated, the router will reboot soon.");
  std::string Output;
  const bool Started = RunProgramForLines(
      Update->PrepareLocalUpdate(), {},
      [&Output](const std::string& Line)
      {
        Output += Line + "\n";
        return true;
      },
      TManualFirmwareUpdate::LocalUpdateTimeoutMs, MaxScriptLines, *Environment().Clock);
  // A failed start is logged without leaving: the status read below still decides what the browser
  // is told, and Finish still runs for the two failures.
  if (!Started)
    Log(lsError, "The local update script could not be started");
  if (!Output.empty())
    WriteTextArea(Output, true);
  switch (Update->HandOver(Update->ReadStatus()))
  {
  // The wait notice stays up in this case because the router is about to reboot; the other two
  // cases take it down and finish the update.
  case hoInstalling:
  {
    constexpr std::string_view Activated =
        "The Offline-Update has been activated. The router will reboot shortly.";
    WriteText(Activated);
    AsyncWait(Activated);
    break;
  }
  case hoRefused:
    AsyncEndWait();
    WriteSubHeading("Manual Firmware Update could not be completed gracefully.");
    Update->Finish();
    break;
  case hoNotVerified:
    AsyncEndWait();
    WriteSubHeading("The uploaded firmware could not be verified.");
    Update->Finish();
    break;
  }
  EndForm();
  return FinishReply();
}

} // namespace corvalin
