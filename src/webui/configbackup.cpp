/*
 * Produces, labels, encodes and restores backups of the whole configuration, of QoS settings or of
 * a single object. For a download, BackupText collects the text, Encode protects it under the
 * password and ContentId label, and SendBackupFile streams it. The way back is Decode, which
 * checks the label, then Restore, which dispatches by kind and turns exceptions into rrFailed. QoS
 * and object restores take effect in the running configurator and are saved, while a whole
 * configuration is written to storage and takes effect through a restart.
 */
#include "webui/configbackup.h"

#include "config/backupblob.h"
#include "config/configtext.h"
#include "config/configurable.h"
#include "config/configurablecollection.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "config/xmlstrings.h"
#include "foundation/datetimetext.h"
#include "foundation/log.h"
#include "foundation/streams.h"
#include "httpserver/httpconnection.h"
#include "tunnels/qosbackup.h"
#include "tunnels/qostemplates.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "tunnels/tunnel.h"
#include "tunnels/vpnclientsettings.h"
#include "webui/toolupload.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr const char* QoSTag = "QOSSETTINGS";
constexpr const char* ConfigurationTag = "CONFIGURATION";

struct TQoSCollections
{
  TTunnelTrafficClassCollection* Classes = nullptr;
  TTrafficRuleCollection* Rules = nullptr;
};

// False when the object is of another type or lacks one of the two collections. In the second case
// Found may be half filled, so QoSOf returns a fresh empty pair instead of Found.
template <class TOwner>
bool TakeQoS(TPersistent* Object, TQoSCollections& Found)
{
  auto* Owner = dynamic_cast<TOwner*>(Object);
  if (!Owner)
    return false;
  Found = {Owner->GetTrafficClasses(), Owner->GetTrafficRules()};
  return Found.Classes && Found.Rules;
}

TQoSCollections QoSOf(TPersistent* Object)
{
  TQoSCollections Found;
  if (TakeQoS<TQoSTemplates>(Object, Found) || TakeQoS<TTunnel>(Object, Found) ||
      TakeQoS<TSegmentedVPNClientSettings>(Object, Found) || TakeQoS<TVPNClientSettings>(Object, Found))
    return Found;
  return {};
}

// A whole document holding the element Tag; a blank text is none.
bool IsWholeDocument(const std::string& Text, const char* Tag)
{
  // Blank text is turned away before the parser is asked, so its view of an empty document does
  // not matter.
  return Text.find_first_not_of(" \t\r\n") != std::string::npos && ParsesAsConfiguration(Text, Tag);
}

} // namespace

TConfigBackup::TConfigBackup(TConfigurator& Configurator, TRestart Restart, std::string UploadDirectory)
    : FConfigurator(Configurator), FRestart(std::move(Restart)), FUploadDirectory(std::move(UploadDirectory))
{
}

std::string TConfigBackup::ObjectKind(const TPersistent& Object)
{
  // Drops the first letter and upper-cases the rest: a class name "TTunnel" gives "TUNNEL". The
  // result serves as XML tag, content label and file name part, so renaming a class makes its
  // earlier backups unreadable. The empty test matters because substr(1) throws on an empty name.
  const std::string_view Name = Object.ClassName();
  return configtext::Upper(Name.empty() ? Name : Name.substr(1));
}

TConfigurableBase* TConfigBackup::PersistentObject(TPersistent* Object)
{
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
  return Configurable && Configurable->GetStoredInFile() ? Configurable : nullptr;
}

bool TConfigBackup::HasQoSSettings(TPersistent* Object)
{
  // Testing Classes is enough, as QoSOf returns both collections or neither.
  return QoSOf(Object).Classes != nullptr;
}

// Encoding and decoding both take the label from here, so a changed label shuts out files made
// before the change. An object backup without an object gets an empty label.
std::string TConfigBackup::ContentId(TBackupKind Kind, const TPersistent* Object) const
{
  switch (Kind)
  {
  case bkConfiguration:
    return DeviceIdentity().ProductCode;
  case bkQoS:
    return QoSContentId;
  case bkObject:
    return Object ? ObjectBackupContentId(ObjectKind(*Object)) : std::string();
  }
  return {};
}

std::string TConfigBackup::FileName(TBackupKind Kind, const TPersistent* Object) const
{
  // An object backup without an object keeps the part "config".
  std::string Part = "config";
  if (Kind == bkQoS)
    Part = "qos";
  else if (Kind == bkObject && Object)
    Part = ObjectKind(*Object);
  return DeviceIdentity().Serial + "_" + Part + "_" + NowFileStampStr() + ".bin";
}

bool TConfigBackup::BackupText(TBackupKind Kind, TPersistent* Object, std::string& Text)
{
  Text.clear();
  switch (Kind)
  {
  case bkConfiguration:
  {
    // Saving comes first so that the storage text read below includes the configurator's current
    // state.
    FConfigurator.Save();
    TConfigurationStorage* Storage = FConfigurator.GetStorage();
    if (!Storage)
      return false;
    Text = Storage->GetText();
    return !Text.empty();
  }
  case bkQoS:
  {
    TConfiguratorHold Hold(FConfigurator);
    // An object without QoS collections still succeeds and yields an empty QOSSETTINGS element.
    if (const TQoSCollections QoS = QoSOf(Object); QoS.Classes)
      Text = QoSBackupText(*QoS.Classes, *QoS.Rules);
    else
      Text = std::string("<") + QoSTag + ">\r\n</" + QoSTag + ">\r\n";
    return true;
  }
  case bkObject:
    if (!Object)
      return false;
    Text = FConfigurator.ExportObjectXML(Object, ObjectKind(*Object));
    return !Text.empty();
  }
  return false;
}

std::string TConfigBackup::Encode(const std::string& Text, const std::string& Password,
                                  const std::string& ContentId) const
{
  // The pass phrase is derived even from an empty password, and Decode derives it the same way;
  // the two calls must stay matched.
  return EncodeBackupString(Text, BackupPassPhrase(Password), ContentId);
}

int32_t TConfigBackup::Decode(TBackupKind Kind, const std::string& Data, const std::string& Password,
                              const TPersistent* Object, std::string& Text) const
{
  // For a whole configuration the device's own product code is passed both as the expected label
  // and as Own; for the other kinds Own stays empty.
  const std::string Expected = ContentId(Kind, Object);
  // Only the whole configuration comes from devices of other models; the
  // other labels must match exactly.
  const std::string Own = Kind == bkConfiguration ? DeviceIdentity().ProductCode : std::string();
  return DecodeBackupString(Data, BackupPassPhrase(Password), Expected, Text, Own);
}

bool TConfigBackup::SendBackupFile(TBackupKind Kind, TPersistent* Object, const std::string& Password,
                                   THTTPConnection& Request, const std::string& User)
{
  std::string Text;
  // False means that nothing was sent, so the caller can still answer with an error.
  if (!BackupText(Kind, Object, Text))
    return false;
  TMemoryStream File(Encode(Text, Password, ContentId(Kind, Object)));
  const std::string Name = FileName(Kind, Object);
  // Only a completed send is logged as a download. The result is true either way, because the
  // reply has already been attempted.
  if (Request.SendStream(Name, File, "application/octet-stream"))
    LogFmt(lsInformational, WebToolAuditPrefix(User, Request), "Backup ", Name, " downloaded",
           Password.empty() ? " (unprotected)" : "");
  return true;
}

std::string TConfigBackup::DecodeErrorText(TBackupKind Kind, int32_t Code, const std::string& VisibleName)
{
  // The same result code reads differently by kind: a wrong label on a QoS or object file gets its
  // own wording, and all else falls through to the general text.
  if (Code == bbOtherProduct && Kind == bkQoS)
    return "Decryption error: This is not a compatible QoS backup file";
  if (Code == bbOtherProduct && Kind == bkObject)
    return "Decryption error: This is not a compatible backup file for " + VisibleName;
  return BackupResultText(Code);
}

std::string TConfigBackup::PasswordRefusal(const std::string& Password, const std::string& Repeated,
                                           bool Unprotected)
{
  // Mismatch is tested first, so an empty password with a filled repetition is reported as a
  // mismatch. The tick only permits an empty password; one that was entered is still accepted with
  // it.
  if (Password != Repeated)
    return "Passwords do not match";
  if (Password.empty() && !Unprotected)
    return "Please enter a password, or tick the box for an unprotected file without one";
  return {};
}

TRestoreResult TConfigBackup::Restore(TBackupKind Kind, TPersistent* Object, const std::string& Text,
                                      int32_t RestartSeconds)
{
  try
  {
    switch (Kind)
    {
    case bkConfiguration:
      return RestoreConfiguration(Text, RestartSeconds);
    case bkQoS:
      return RestoreQoS(Object, Text);
    case bkObject:
      return RestoreObject(Object, Text);
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("5C0B7A93E1D2F468", E);
  }
  // Reached after a caught exception, or for a kind outside the enumeration.
  return rrFailed;
}

TRestoreResult TConfigBackup::RestoreConfiguration(const std::string& Text, int32_t RestartSeconds)
{
  TConfigurationStorage* Storage = FConfigurator.GetStorage();
  if (!Storage)
    return rrFailed;
  // A text that would load as an empty tree would cost the device its
  // configuration at the restart.
  if (!IsWholeDocument(Text, ConfigurationTag))
    return rrInvalidContent;
  {
    // The configurator is held first, then the storage lock; code needing both should keep that
    // order to avoid a deadlock. Comparing and replacing under one hold keeps another writer from
    // slipping in between. An identical text returns here, so it causes neither a write nor a
    // restart.
    TConfiguratorHold Hold(FConfigurator);
    TLockGuard Guard(Storage->Lock());
    if (Text == Storage->GetText())
      return rrIdentical;
    // Nothing restarts into a file that was never written.
    if (!Storage->ReplaceForRestart(Text))
    {
      Log(lsError, "A restored configuration could not be stored");
      return rrFailed;
    }
  }
  // Called after both locks are released, so a restart that needs either of them is not blocked by
  // this call.
  if (FRestart)
    FRestart(RestartSeconds);
  return rrRestored;
}

TRestoreResult TConfigBackup::RestoreQoS(TPersistent* Object, const std::string& Text)
{
  if (!IsWholeDocument(Text, QoSTag))
    return rrInvalidContent;
  const TQoSCollections QoS = QoSOf(Object);
  TConfiguratorHold Hold(FConfigurator);
  if (QoS.Classes)
  {
    // Read into a scratch set first: a text without classes changes nothing.
    if (QoSRestoreText(Text, *QoS.Classes, *QoS.Rules) != bbOK)
      return rrInvalidContent;
    auto* Owner = dynamic_cast<TConfigurableBase*>(Object);
    // Follows the successful read, when the collections already hold the restored entries.
    CopyAccessGroups(*QoS.Rules, Owner);
    CopyAccessGroups(*QoS.Classes, Owner);
  }
  FConfigurator.Rebind();
  FConfigurator.Save();
  return rrRestored;
}

TRestoreResult TConfigBackup::RestoreObject(TPersistent* Object, const std::string& Text)
{
  if (!Object)
    return rrFailed;
  const std::string Kind = ObjectKind(*Object);
  if (!IsWholeDocument(Text, Kind.c_str()))
    return rrInvalidContent;
  TConfiguratorHold Hold(FConfigurator);
  // The snapshot must precede Load, which empties a collection before reading anything into it.
  const std::string Previous = FConfigurator.ExportObjectXML(Object, Kind);
  auto* Collection = dynamic_cast<TConfigurableCollection*>(Object);
  auto Load = [&](const std::string& From)
  {
    // A collection is emptied so that the text's items replace the present ones instead of joining
    // them. Any other object is imported over its current state.
    if (Collection)
    {
      Collection->Clear();
      FConfigurator.Rebind();
    }
    FConfigurator.ImportObjectXML(From, Object, Kind, false);
  };
  try
  {
    Load(Text);
  }
  catch (const std::exception& E)
  {
    LogInternalException("9B41D6E2073FA85C", E);
    // The same Load puts the old content back, clearing whatever part of the new text got in.
    // Should this throw as well, the handler in Restore catches it and the result is still
    // rrFailed.
    Load(Previous);
    FConfigurator.Rebind();
    return rrFailed;
  }
  FConfigurator.Rebind();
  // Placed after the try block, so a failed load never reaches the stored file from here.
  FConfigurator.Save();
  return rrRestored;
}

} // namespace corvalin
