// Backups of the configuration a user downloads and uploads again: the whole
// configuration, the QoS classes and rules of one owner, or one object or
// list. This class knows what each backup holds, how it is named and
// labelled, how the file is encoded and decoded, and how a decoded text is
// put back; the web tools (AJAX and HTML) only add their forms and the
// transfer.
//
// Putting back never leaves a half-restored object: a text is checked to be
// a whole document of the expected element before anything changes, and a
// QoS or object restore that fails part-way puts the previous content back.
// The whole configuration is not loaded into the running objects: its text
// replaces the stored file, the storage turns read-only so nothing
// overwrites it, and the appliance restarts into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TConfigurator;
class TConfigurableBase;
class THTTPConnection;
class TPersistent;

enum TBackupKind
{
  bkConfiguration,
  bkQoS,
  bkObject,
};

enum TRestoreResult
{
  rrRestored,
  // The text equals the stored configuration: nothing done, no restart.
  rrIdentical,
  // Not a whole document of the expected kind: nothing changed.
  rrInvalidContent,
  // Could not be stored, or an object refused it: the previous state stays.
  rrFailed,
};

class TConfigBackup
{
public:
  // Uploads larger than this are not received.
  static constexpr int64_t MaxUploadLength = 64LL * 1048576;
  // Larger uploads go to a file of the upload folder while they arrive.
  static constexpr int32_t UploadMemoryLimitMB = 4;
  static constexpr int32_t RestartDelaySeconds = 2;
  static constexpr const char* QoSContentId = "qoscnf01";
  // What the backup forms say about a file made without a password.
  static constexpr const char* UnprotectedHelp =
      "A file without a password is not protected: anyone who has it can read it. To make one anyway, leave "
      "the password fields blank and tick the box below.";

  // Empty when a backup may be made with this password pair (Unprotected:
  // the user ticked the box for a file without a password); else the text
  // that refuses it.
  static std::string PasswordRefusal(const std::string& Password, const std::string& Repeated,
                                     bool Unprotected);

  // Restart(Seconds) schedules the restart after a whole configuration was
  // stored.
  using TRestart = std::function<void(int32_t Seconds)>;

  TConfigBackup(TConfigurator& Configurator, TRestart Restart, std::string UploadDirectory = "/tmp/");
  TConfigBackup(const TConfigBackup&) = delete;
  TConfigBackup& operator=(const TConfigBackup&) = delete;

  TConfigurator& Configurator() const { return FConfigurator; }
  const std::string& UploadDirectory() const { return FUploadDirectory; }

  // The class name of Object in upper case without its "T" ("TUNNEL").
  static std::string ObjectKind(const TPersistent& Object);
  // A configuration object or list that is kept in the stored file; none
  // otherwise.
  static TConfigurableBase* PersistentObject(TPersistent* Object);
  // Whether Object owns QoS classes and rules (the QoS templates, a tunnel,
  // a VPN client group).
  static bool HasQoSSettings(TPersistent* Object);

  // The label a backup of Kind carries (Object only for bkObject).
  std::string ContentId(TBackupKind Kind, const TPersistent* Object) const;
  // SERIAL_config_STAMP.bin, SERIAL_qos_STAMP.bin, SERIAL_KIND_STAMP.bin with
  // the local time now.
  std::string FileName(TBackupKind Kind, const TPersistent* Object) const;

  // What a backup of Kind holds now; false when there is nothing (an object
  // that exports to nothing). The whole configuration is saved first, so the
  // file is what the next start would read.
  bool BackupText(TBackupKind Kind, TPersistent* Object, std::string& Text);
  // The file: Text under the fixed pass-phrase prefix and Password (empty:
  // an unprotected file, see BackupPassPhrasePrefix).
  std::string Encode(const std::string& Text, const std::string& Password,
                     const std::string& ContentId) const;
  // The backup of Kind as a file download on Request, logged with User's
  // name; false (nothing sent) when there is nothing to back up.
  bool SendBackupFile(TBackupKind Kind, TPersistent* Object, const std::string& Password,
                      THTTPConnection& Request, const std::string& User);
  // The decoder's result code (0, or -1 .. -7) and the text. A file labelled
  // for another kind gives -7; for the whole configuration a compatible
  // product's label is accepted.
  int32_t Decode(TBackupKind Kind, const std::string& Data, const std::string& Password,
                 const TPersistent* Object, std::string& Text) const;
  // The text of a decoder's result for Kind (VisibleName names the object).
  static std::string DecodeErrorText(TBackupKind Kind, int32_t Code, const std::string& VisibleName);

  // Puts Text back (Object for bkQoS and bkObject); the whole configuration
  // is stored and the restart scheduled RestartSeconds later.
  TRestoreResult Restore(TBackupKind Kind, TPersistent* Object, const std::string& Text,
                         int32_t RestartSeconds = RestartDelaySeconds);

private:
  TRestoreResult RestoreConfiguration(const std::string& Text, int32_t RestartSeconds);
  TRestoreResult RestoreQoS(TPersistent* Object, const std::string& Text);
  TRestoreResult RestoreObject(TPersistent* Object, const std::string& Text);

  TConfigurator& FConfigurator;
  TRestart FRestart;
  std::string FUploadDirectory;
};

} // namespace corvalin
