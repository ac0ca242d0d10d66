/*
 * Serves the backup and restore windows, for the whole configuration or the QoS settings alone,
 * depending on the TBackupKind a tool is built with. A backup goes through HandleRequest twice:
 * the first request gets a form, and the submitted form comes back with download set to 1 and is
 * answered by Backup->SendBackupFile. A restore takes the uploaded file through Receive, ReadAll,
 * Decode and Restore, and the result code picks the answer page and the log entry. HandleRequest
 * returns an empty string once the reply has been written to the connection, and otherwise a whole
 * error page for the caller to send.
 */
#include "webui/htmlbackuptools.h"

#include "foundation/log.h"
#include "foundation/streams.h"
#include "httpserver/httpconnection.h"
#include "webui/toolupload.h"

namespace corvalin
{

namespace
{

// Whatever is not bkQoS gets the texts and tool names of the whole configuration, so a further
// kind would need its own case wherever this is asked.
bool IsQoS(TBackupKind Kind)
{
  return Kind == bkQoS;
}

} // namespace

THTMLBackupTool::THTMLBackupTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                                 std::string UserName, TBackupKind Kind)
    : THTMLConfigTool(Environment, Request, std::move(UserName)), FKind(Kind)
{
}

std::string THTMLBackupTool::HandleRequest()
{
  TConfigBackup* Backup = Environment().Backup;
  if (!Backup)
    return FormatError("Internal error");
  // The refusal is already a complete page and is returned as it stands. The test comes before the
  // form, so a user without the read right does not get to see the form either.
  if (std::string Refused = CheckSourceObject(false); !Refused.empty())
    return Refused;
  const std::string Password = Param("cryptpassword1");
  const std::string Repeated = Param("cryptpassword2");
  // Only a difference is refused here: "abc" with an empty repetition stops, while two empty
  // fields pass. Whether an empty password is acceptable is left to PasswordRefusal below, which
  // also gets the "unprotected" tick.
  if (Password != Repeated)
    return FormatError("Passwords do not match");
  const bool QoS = IsQoS(FKind);
  // The hidden field of the form below carries download=1, so a request without it is the first
  // opening of the window and gets the form.
  if (Param("download") != "1")
  {
    const char* Title = QoS ? "QoS settings backup" : "Configuration backup";
    WritePageHeader(Title);
    SendUTF8(std::string("<h1>") + Title + "</h1>\r\n");
    SendUTF8(
        QoS ? "<p>Using this tool you may download a backup of the currently configured QoS classes and "
              "rules. The downloaded backup may then later be restored to this or a different router.</p>\r\n"
            : "<p>Using this tool you may download a backup of this router's configuration file. The "
              "downloaded backup may then later be restored to this or a different (replacement) "
              "router.</p>\r\n");
    SendUTF8(
        std::string("<p>It's possible to optionally encrypt ") +
        (QoS ? "the QoS backup" : "the configuration backup") +
        " prior to downloading it. An encrypted backup may only be uploaded to a router again if the "
        "original password is known. To encrypt the backup, enter a password below (and repeat it).</p>\r\n"
        "<p>" +
        TConfigBackup::UnprotectedHelp + "</p>\r\n<h2>Settings</h2>\r\n");
    // The name has to be the one under which this kind of tool is reached, because the submitted
    // form goes to /exec and names its tool by this field.
    SendFormStart(QoS ? "qosbackup" : "backup");
    SendUTF8(
        "<input type=\"hidden\" name=\"download\" value=\"1\">"
        "Optional encryption password: <input type=\"password\" size=20 maxlength=40 "
        "name=\"cryptpassword1\" value=\"\"><br>\r\n"
        "Optional encryption password (repeated): <input type=\"password\" size=20 maxlength=40 "
        "name=\"cryptpassword2\" value=\"\"><br>\r\n"
        "<input type=checkbox name=\"unprotected\" value=\"1\">Unprotected file without a password<br>\r\n");
    SendFormEnd("Download");
    WritePageFooter();
    return {};
  }
  // Asked only for a real download, so that the first opening with its empty password fields is
  // not refused. An empty answer means that the backup may be made.
  if (std::string Refused = TConfigBackup::PasswordRefusal(Password, Repeated, Param("unprotected") == "1");
      !Refused.empty())
    return FormatError(Refused);
  // The file goes out on the request's own connection, so after success there is no page left to
  // return.
  if (!Backup->SendBackupFile(FKind, SourceObject(), Password, Request(), UserName()))
    return FormatError("Internal error");
  return {};
}

THTMLRestoreTool::THTMLRestoreTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                                   std::string UserName, TBackupKind Kind)
    : THTMLConfigTool(Environment, Request, std::move(UserName)), FKind(Kind)
{
}

// Writes the upload form for the tool's kind. HandleRequest falls back to it whenever no file came
// in and nothing has been answered yet, which includes the first opening of the window.
void THTMLRestoreTool::WriteForm()
{
  const bool QoS = IsQoS(FKind);
  const char* Title = QoS ? "QoS settings restore" : "Configuration restore";
  WritePageHeader(Title);
  SendUTF8(std::string("<h1>") + Title + "</h1>\r\n");
  if (QoS)
    SendUTF8(
        "<p>Using this tool you may upload and restore a backup of the QoS classes and rules. The uploaded "
        "QoS backup may also have been created from a different router.</p>\r\n"
        "<p>A QoS backup file may have been encrypted when it got downloaded off the original router. If "
        "this is the case, enter the password used when creating the backup in the input box below. For "
        "an unencrypted backup file, leave it blank.</p>\r\n");
  else
    SendUTF8(
        "<p>Using this tool you may upload and restore a backup of this router's configuration file. The "
        "uploaded configuration backup may also have been created from a different router. However, you "
        "may not upload configuration backups created on a router which uses a newer firmware version "
        "than this router or is a different router model (an error will displayed if the upload "
        "configuration file is incompatible with this router).</p>\r\n"
        "<p>A configuration backup file may have been encrypted when it got downloaded off the original "
        "router. If this is the case, enter the password used when creating the backup in the input box "
        "below. For an unencrypted backup file, leave it blank.</p><p><b>Attention: As soon as a "
        "configuration backup has been successfully uploaded, the router will reboot!</b></p>\r\n");
  SendUTF8("<h2>Settings</h2>\r\n");
  // The second argument makes this a multipart post, which a browser needs in order to send a
  // file's content; a get form would send only its name.
  SendFormStart(QoS ? "qosrestore" : "restore", true);
  // The password input has to stay ahead of the file input. Browsers send the parts in the order
  // of the form, and HandleRequest reads the password before it receives the file.
  SendUTF8(std::string("Optional decryption password: <input type=\"password\" size=20 maxlength=40 "
                       "name=\"cryptpassword\" value=\"\"><br>\r\n") +
           (QoS ? "Choose QoS backup file to upload: " : "Choose configuration backup file to upload: ") +
           "<input type=\"file\" name=\"file\" value=\"\"><br>\r\n");
  SendFormEnd("Upload");
  WritePageFooter();
}

// Writes a complete page and always returns an empty string, so HandleRequest can return the call
// directly. Title is escaped only within the page's title element; the heading and Text go out as
// HTML, which lets a text use tags such as <b>. Pass fixed texts, and escape anything else
// beforehand.
std::string THTMLRestoreTool::WriteResult(std::string_view Title, std::string_view Text, bool CloseButton)
{
  WritePageHeader(Title);
  SendUTF8("<h1>" + std::string(Title) + "</h1>\r\n<p>" + std::string(Text) + "</p>\r\n");
  if (CloseButton)
    SendUTF8("<form><input type=button onClick=\"window.close();\" value=\"Close\"></form>\r\n");
  WritePageFooter();
  return {};
}

std::string THTMLRestoreTool::HandleRequest()
{
  TConfigBackup* Backup = Environment().Backup;
  if (!Backup)
    return FormatError("Internal error");
  // The write right is asked for even to see the form. The refusal's own text is replaced, so an
  // object that was not found gives the same message as a missing right.
  if (!CheckSourceObject(true).empty())
    return FormatError("You have no write permission for this object");
  // The parameters before the file part: the password field precedes it.
  const std::string Password = Param("cryptpassword");
  TToolUpload Upload;
  std::string Data;
  if (!Upload.Receive(Request(), Backup->UploadDirectory(), TConfigBackup::MaxUploadLength,
                      TConfigBackup::UploadMemoryLimitMB) ||
      !Upload.ReadAll(Data))
  {
    // An upload that has already been answered must not get the form as well, or two replies would
    // go out on one connection.
    if (Upload.Answered())
      return {};
    WriteForm();
    return {};
  }
  // The content is in Data by now, so decoding and restoring no longer need the upload.
  Upload.Release();
  TPersistent* Object = SourceObject();
  std::string Text;
  const int32_t Code = Backup->Decode(FKind, Data, Password, Object, Text);
  Data.clear();
  // A negative code means that the file could not be decoded, and it selects the error text. This
  // leaves before Restore is called, so the settings are untouched.
  if (Code < 0)
    return FormatError(TConfigBackup::DecodeErrorText(FKind, Code, {}));
  const std::string Audit = WebToolAuditPrefix(UserName(), Request());
  // Only rrRestored leaves the switch and goes on to the success pages; the other results return
  // from their own case. A result added later without a case would fall through to the success
  // page as well, so give it one that returns.
  switch (Backup->Restore(FKind, Object, Text, RestartDelaySeconds))
  {
  case rrIdentical:
    return WriteResult("Configuration unchanged",
                       "The file you have uploaded is identical to the configuration currently used on this "
                       "router. Therefore, nothing was done and the router won't be rebooted.",
                       false);
  case rrInvalidContent:
    LogFmt(lsNotice, Audit, "Refused a backup of ", SourceObjectPath(), ": it holds no complete backup");
    return FormatError("The uploaded file holds no complete backup of this kind. Nothing was changed.");
  case rrFailed:
    LogFmt(lsError, Audit, "Could not restore a backup of ", SourceObjectPath());
    return FormatError("The backup could not be restored. Nothing was changed.");
  case rrRestored:
    break;
  }
  // The file name is whatever the browser sent, so it is made printable before it goes into a log
  // line.
  const std::string From = PrintableForLog(Request().UploadFileName());
  // The QoS branch has to return here, since the log entry and the page after it announce a
  // reboot.
  if (IsQoS(FKind))
  {
    LogFmt(lsInformational, Audit, "Restored ", SourceObjectPath(), " from ", From);
    return WriteResult("QoS settings restored",
                       "The QoS settings successfully has been restored from the uploaded file.", true);
  }
  LogFmt(lsInformational, Audit, "Restored the configuration from ", From);
  Log(lsNotice, "A configuration file has been restored to the router. It will reboot soon.");
  return WriteResult("Configuration restored",
                     "The configuration for this router successfully has been restored from the uploaded "
                     "file. <b>The router will now reboot!</b>",
                     false);
}

} // namespace corvalin
