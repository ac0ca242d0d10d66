/*
 * Answers the backup and restore dialogs; the TBackupKind given at construction selects wording
 * and target, while the TConfigBackup of the environment does the real work. A backup dialog runs
 * through separate requests: the empty form, a validation of the entered passwords, and the
 * download, which repeats that check before the file is sent. A restore dialog shows its upload
 * form until a file arrives, then decodes the file, restores from it and ends with a result page.
 * Both check the backup service, the object and the user's right first, so no form is written and
 * no upload read before these have passed.
 */
#include "webui/ajaxbackuptools.h"

#include "config/configurable.h"
#include "config/configurablecollection.h"
#include "foundation/log.h"
#include "foundation/streams.h"
#include "httpserver/httpconnection.h"
#include "webui/toolupload.h"

#include <exception>
#include <vector>

namespace corvalin
{

namespace
{

// Shown on the upload form whatever the kind, because only the uploaded file decides whether a
// password is needed, and it has not arrived yet.
constexpr std::string_view RestorePasswordHelp =
    "A backup file may have been encrypted when it got downloaded off the original router. If this is the "
    "case, enter the password used when creating the backup in the input box below. For a file made without "
    "a password (unprotected), leave it blank.";

// Wording of one backup form. ToolName is the identifier the tool is requested by and must stay as
// registered; the other members are text for the user.
struct TBackupTexts
{
  std::string ToolName;
  std::string VisibleName;
  std::string Heading;
  // One entry per paragraph: HandleRequest writes them with separate WriteText calls, so the
  // configuration gets one block of help and the other two kinds get two.
  std::vector<std::string> Help;
};

// Name matters for bkObject alone, and callers leave it empty otherwise. With bkObject and
// "Office" the tool is "objectbackup" and both titles read "Create backup of Office".
TBackupTexts BackupTexts(TBackupKind Kind, const std::string& Name)
{
  switch (Kind)
  {
  case bkConfiguration:
    return {
        "backup",
        "Backup configuration",
        "Configuration backup",
        {"Using this tool you may download a backup of this router's configuration file. The downloaded "
         "backup may then later be restored to this or a different (replacement) router. It's possible "
         "to optionally encrypt the configuration backup prior to downloading it. An encrypted backup may "
         "only be uploaded to a router again if the original password is known. To encrypt the backup, "
         "enter a password below (and repeat it)."}};
  case bkQoS:
    return {
        "qosbackup",
        "QoS settings backup",
        "QoS settings backup",
        {"Using this tool you may download a backup of the currently configured QoS classes and rules. "
         "The downloaded backup may then later be restored to this or a different router.",
         "It's possible to optionally encrypt the QoS backup prior to downloading it. An encrypted backup "
         "may only be uploaded to a router again if the original password is known. To encrypt the "
         "backup, enter a password below (and repeat it)."}};
  case bkObject:
    return {
        "objectbackup",
        "Create backup of " + Name,
        "Create backup of " + Name,
        {"Using this tool you may download a backup of the selected configuration object. The downloaded "
         "backup may then later be restored to this or a different router.",
         "It's possible to optionally encrypt the backup prior to downloading it. An encrypted backup may "
         "only be uploaded to a router again if the original password is known. To encrypt the backup, "
         "enter a password below (and repeat it)."}};
  }
  // Reached only when Kind holds none of the three enumerators; without it the function would run
  // off its end, which is undefined behaviour.
  return {};
}

// Wording of both pages of a restore: Title and Help belong to the upload form, ResultHeading and
// ResultText to the page after success.
struct TRestoreTexts
{
  std::string ToolName;
  std::string Title;
  std::string Help;
  std::string ResultHeading;
  std::string ResultText;
};

// As with BackupTexts, Name goes only into the bkObject texts. ToolName never depends on it, which
// UploadForm relies on when it passes an empty name.
TRestoreTexts RestoreTexts(TBackupKind Kind, const std::string& Name)
{
  switch (Kind)
  {
  case bkConfiguration:
    return {"restore", "Restore configuration",
            "Using this tool you may upload and restore a backup of this router's configuration file. The "
            "uploaded configuration backup may also have been created from a different router. However, you "
            "may not upload configuration backups created on a router which uses a newer firmware version "
            "than this router or is a different router model (an error will displayed if the upload "
            "configuration file is incompatible with this router). <b>Attention: As soon as a configuration "
            "backup has been successfully uploaded, the router will reboot!</b>",
            "Configuration restored",
            "The configuration for this router successfully has been restored from the uploaded file. <b>The "
            "router will now reboot!</b>"};
  case bkQoS:
    return {"qosrestore", "QoS settings restore",
            "Using this tool you may upload and restore a backup of the QoS classes and rules. The uploaded "
            "QoS backup may also have been created from a different router.",
            "QoS settings restored",
            "The QoS settings successfully has been restored from the uploaded file."};
  case bkObject:
    return {"objectrestore", "Restore settings for " + Name,
            "Using this tool you may upload and restore a backup of this configuration object. The uploaded "
            "backup may also have been created from a different router.",
            "Settings restored for " + Name,
            "The settings successfully have been restored from the uploaded file."};
  }
  return {};
}

} // namespace

TAJAXBackupTool::TAJAXBackupTool(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request,
                                 std::string UserName, TBackupKind Kind)
    : TAJAXConfigTool(Environment, Request, std::move(UserName)), FKind(Kind)
{
}

std::string TAJAXBackupTool::HandleRequest()
{
  // The environment may come without a backup service, so the pointer is tested before anything
  // uses it.
  TConfigBackup* Backup = Environment().Backup;
  if (!Backup)
    return FormatError("Internal error");
  std::string Name;
  // Only a single object has a name to show. PersistentObject also decides whether the source
  // object can be backed up at all; null ends the request here.
  if (FKind == bkObject)
  {
    TConfigurableBase* Object = TConfigBackup::PersistentObject(SourceObject());
    if (!Object)
      return FormatError("Internal error");
    Name = Object->GetVisibleName();
  }
  // False asks for the read right, which is enough for a backup. A non-empty result is the
  // finished refusal and goes back unchanged.
  if (std::string Refused = CheckSourceObject(false); !Refused.empty())
    return Refused;
  const TBackupTexts Texts = BackupTexts(FKind, Name);
  const std::string Password = Param("cryptpassword1");
  const bool Unprotected = Param("unprotected") == "1";
  // Checked for the download as well as for the validation, since a download request can arrive
  // without a validation before it. The plain opening of the form skips the check, as nothing has
  // been entered yet.
  if (Param("validate") == "1" || Param("download") == "1")
    if (std::string Refused = TConfigBackup::PasswordRefusal(Password, Param("cryptpassword2"), Unprotected);
        !Refused.empty())
      return FormatError(Refused);
  // A validation that got this far has passed, so the reply carries no form and no file. It is
  // tested before the download, so a request with both parameters set to 1 only validates.
  if (Param("validate") == "1")
  {
    WriteToolStartReply(Texts.ToolName, Texts.VisibleName, SubmitStandard, true);
    return FinishReply();
  }
  // Neither validated nor downloading: this is the opening of the dialog.
  if (Param("download") != "1")
  {
    WriteToolStartReply(Texts.ToolName, Texts.VisibleName, SubmitStandard, true);
    BeginForm();
    WriteHeading(Texts.Heading);
    for (const std::string& Help : Texts.Help)
      WriteText(Help);
    WriteText(TConfigBackup::UnprotectedHelp);
    BeginPanel("Settings");
    // Comes back with the submitted form and leads the next request past this branch to the
    // download.
    WriteHiddenField("download", "1");
    WritePasswordField("Encryption password:", "cryptpassword1", "", 0, 40);
    WritePasswordField("Encryption password (repeated):", "cryptpassword2", "", 0, 40);
    WriteCheckbox("Unprotected file without a password", "unprotected", "1", false);
    EndPanel();
    EndForm();
    return FinishReply();
  }
  // The file goes out directly on the request's connection. After success the reply must stay
  // empty, or its text would be added to a response that has already been given.
  if (!Backup->SendBackupFile(FKind, SourceObject(), Password, Request(), UserName()))
    return FormatError("Internal error");
  return {};
}

TAJAXRestoreTool::TAJAXRestoreTool(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request,
                                   std::string UserName, TBackupKind Kind)
    : TAJAXConfigTool(Environment, Request, std::move(UserName)), FKind(Kind)
{
}

// Title and Help arrive ready made from HandleRequest, which has put the object's name into them;
// only the tool name is looked up here.
std::string TAJAXRestoreTool::UploadForm(const std::string& Title, const std::string& Help)
{
  WriteToolStartReply(RestoreTexts(FKind, "").ToolName, Title, SubmitFileUpload, true);
  BeginForm();
  WriteHeading(Title);
  WriteText(Help);
  WriteText(RestorePasswordHelp);
  BeginPanel("Settings");
  WriteFileUploadField("Select local file to upload:");
  WritePasswordField("Optional decryption password:", "cryptpassword", "", 0, 40);
  EndPanel();
  EndForm();
  return FinishReply();
}

// Environment().Backup is used without a test, so HandleRequest must have checked it before
// calling.
bool TAJAXRestoreTool::ReceiveUpload(std::string& Data, bool& Answered)
{
  const TConfigBackup& Backup = *Environment().Backup;
  TToolUpload Upload;
  const bool Received = Upload.Receive(Request(), Backup.UploadDirectory(), TConfigBackup::MaxUploadLength,
                                       TConfigBackup::UploadMemoryLimitMB);
  // Taken over whether or not the upload succeeded, because the caller needs it exactly when this
  // returns false: it then decides between an empty reply and the form.
  Answered = Upload.Answered();
  // Upload ends with this method, so the content has to be copied into Data now. A file that was
  // received but cannot be read counts as no upload.
  return Received && Upload.ReadAll(Data);
}

std::string TAJAXRestoreTool::HandleRequest()
{
  TConfigBackup* Backup = Environment().Backup;
  if (!Backup)
    return FormatError("Internal error");
  // Decode and Restore get this source object itself; Target below serves only for the name and
  // the checks.
  TPersistent* Object = SourceObject();
  std::string Name;
  if (FKind == bkObject)
  {
    TConfigurableBase* Target = TConfigBackup::PersistentObject(Object);
    if (!Target)
      return FormatError("Internal error");
    Name = Target->GetVisibleName();
    // An item or a list with invalid items is refused before the upload is looked at, so the user
    // learns of it on opening the dialog and not after sending a file.
    if (auto* Item = dynamic_cast<TConfigurableCollectionItem*>(Target); Item && !Item->IsValid())
      return FormatError("The object you wish to restore to currently is marked as non-deletable.");
    if (auto* List = dynamic_cast<TConfigurableCollection*>(Target); List && !List->AllItemsValid())
      return FormatError("The collection you wish to restore to currently is marked as non-deletable.");
  }
  // Without the write right a user learns why, rather than getting nothing.
  if (!CheckSourceObject(true).empty())
    return FormatError("You have no write permission for this object");
  const TRestoreTexts Texts = RestoreTexts(FKind, Name);
  std::string Data;
  bool Answered = false;
  // The usual way in on the first opening: no file, nothing answered, so the form is shown. If the
  // server has already answered, a second reply must not follow.
  if (!ReceiveUpload(Data, Answered))
    return Answered ? std::string() : UploadForm(Texts.Title, Texts.Help);
  std::string Text;
  // Decode turns the uploaded bytes into Text, the only form Restore takes. A negative code is a
  // failure; zero and above go on.
  const int32_t Code = Backup->Decode(FKind, Data, Param("cryptpassword"), Object, Text);
  // The raw upload has served its purpose once Text is filled, so it is dropped before the restore
  // starts.
  Data.clear();
  if (Code < 0)
  {
    // A code for which there is no error text gives an empty reply instead of an empty error box.
    const std::string Error = TConfigBackup::DecodeErrorText(FKind, Code, Name);
    return Error.empty() ? std::string() : FormatError(Error);
  }
  // Built once so that the refusal, failure and success lines in the log name the user and request
  // in the same way.
  const std::string Audit = WebToolAuditPrefix(UserName(), Request());
  // Every outcome except rrRestored returns from inside the switch, so the code below runs only
  // after a successful restore.
  switch (Backup->Restore(FKind, Object, Text))
  {
  case rrIdentical:
    return FormatError("The file you have uploaded is identical to the configuration currently used on this "
                       "router. Therefore, nothing was done and the router won't be rebooted.");
  case rrInvalidContent:
    LogFmt(lsNotice, Audit, "Refused a backup of ", SourceObjectPath(), ": it holds no complete backup");
    return FormatError("The uploaded file holds no complete backup of this kind. Nothing was changed.");
  case rrFailed:
    LogFmt(lsError, Audit, "Could not restore a backup of ", SourceObjectPath());
    return FormatError("The backup could not be restored. Nothing was changed.");
  case rrRestored:
    break;
  }
  // Only a whole configuration brings a restart. It is announced in the log and to the waiting
  // browser before the result page is written; the other kinds leave just their audit line.
  if (FKind == bkConfiguration)
  {
    constexpr std::string_view Restarting =
        "A configuration file has been restored to the router. It will reboot soon.";
    // The file name is chosen by the client, hence PrintableForLog before it enters the log.
    LogFmt(lsInformational, Audit, "Restored the configuration from ",
           PrintableForLog(Request().UploadFileName()));
    Log(lsNotice, std::string(Restarting));
    AsyncWait(Restarting);
  }
  else
    LogFmt(lsInformational, Audit, "Restored ", SourceObjectPath(), " from ",
           PrintableForLog(Request().UploadFileName()));
  // SubmitNone, since the result page has nothing left to send.
  WriteToolStartReply(Texts.ToolName, "Restore configuration", SubmitNone, true);
  BeginForm();
  WriteHeading(Texts.ResultHeading);
  WriteText(Texts.ResultText);
  EndForm();
  return FinishReply();
}

} // namespace corvalin
