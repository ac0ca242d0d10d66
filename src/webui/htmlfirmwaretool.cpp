/*
 * Serves one request for the firmware upload page, which ends in one of several ways: an error
 * text, the notice that uploads are closed, the form, or the result of an update run. An accepted
 * upload goes through the shared update engine in a fixed order: receive, unpack, run the local
 * script, read its status, hand over. The page is written piece by piece while this happens, so
 * the paths that have written one return an empty string and only the early refusals return text.
 */
#include "webui/htmlfirmwaretool.h"

#include "webui/firmwareupload.h"
#include "webui/toolupload.h"

namespace corvalin
{

std::string TConfigLocalUpdateTool::HandleRequest()
{
  TManualFirmwareUpdate* Update = Environment().FirmwareUpdate;
  if (!Update)
    return FormatError("Internal error");
  // Asks for the write right. The returned text serves only as a yes or no here, since the user
  // gets the message below instead.
  if (!CheckSourceObject(true).empty())
    return FormatError("You have no write permission for this object");
  // Fields before the file part only: the form puts the box first.
  const bool AllowUnsigned = Param("allowunsigned") == "1";
  TToolUpload Upload;
  // Asked before Receive, so a closed update window is answered without taking in the package.
  if (!Update->UploadAllowed())
  {
    WritePageHeader("Manual Firmware Upload");
    SendUTF8("<h1>Manual Firmware Upload</h1>\r\n<p><b>You can only upload a firmware manually when Update "
             "Status is idle.</b> Please disable automatic firmware updates and reboot the router.</p>\r\n");
    WritePageFooter();
    return {};
  }
  if (!Update->Receive(Request(), Upload))
  {
    // Receive also gives false when Upload has already answered the request itself. Writing the
    // form then would send a second answer on the same connection.
    if (Upload.Answered())
      return {};
    WritePageHeader("Manual Firmware Upload");
    SendUTF8("<h1>Manual Firmware Upload</h1>\r\n<p>Packages must carry the signature of a key this router "
             "trusts. A package without one is installed only when you tick the box below; its checksum is "
             "still checked, but nothing shows who made it.</p>\r\n<h2>Settings</h2>\r\n");
    SendFormStart("localupdate", true);
    SendUTF8("<input type=checkbox name=\"allowunsigned\" value=\"1\">Install a package without a "
             "signature<br>\r\nChoose Firmware: <input type=\"file\" name=\"file\" value=\"\"><br>\r\n");
    SendFormEnd("Upload");
    WritePageFooter();
    return {};
  }
  // A non-empty result is the reason for the refusal. It must come before the page header, because
  // it is returned as the whole answer.
  if (std::string Refused = Update->Unpack(Upload, AllowUnsigned); !Refused.empty())
    return FormatError(Refused);
  Upload.Release();
  WritePageHeader("Manual Firmware Upload");
  SendUTF8("<h1>Manual Firmware Upload</h1>\r\n<pre>\r\n");
  if (!RunCommand(Update->PrepareLocalUpdate(), {}, TManualFirmwareUpdate::LocalUpdateTimeoutMs))
    SendTextLine("Too many tools running");
  // Read even when the command did not start: the status, not the command's result, selects the
  // closing paragraph below.
  const std::string Status = Update->ReadStatus();
  SendUTF8("</pre>\r\n");
  switch (Update->HandOver(Status))
  {
  case hoInstalling:
    SendUTF8("<p>The firmware was successfully verified and will be installed now. The router will reboot "
             "shortly.</p>\r\n");
    break;
  case hoRefused:
    SendUTF8("<p>Manual Firmware Update could not be completed gracefully.</p>\r\n");
    // Both outcomes without an installation call Finish to end the manual update here;
    // hoInstalling leaves it out because the installation still goes on.
    Update->Finish();
    break;
  case hoNotVerified:
    SendUTF8("<p>The uploaded firmware could not be verified.</p>\r\n");
    Update->Finish();
    break;
  }
  WritePageFooter();
  return {};
}

} // namespace corvalin
