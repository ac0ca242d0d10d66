/*
 * Holds the configuration as text in memory and moves it to and from one file on disk, plain or
 * encoded under a key. CreateConfigurationStorage picks the file and key and converts a plain file
 * to an encrypted one. After that, Load decodes the file into FText, SetText changes it in memory,
 * and Save encodes it with EncodedText, writes it and finishes with Saved. FReadOnly decides
 * whether a save may reach the disk at all. FLock guards this state and is taken again by nested
 * calls, so it must stay re-entrant.
 */
#include "config/configurationstorage.h"

#include "config/atomicfilewrite.h"
#include "config/backupblob.h"
#include "config/deviceidentity.h"
#include "config/storagekey.h"
#include "config/xmlstrings.h"
#include "foundation/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{

// FLastSaved starts at the creation time, so until the first successful save GetLastSaved tells
// when the object was made, not the age of the file.
TConfigurationStorage::TConfigurationStorage(const std::string& Key, const std::string& ContentId)
    : FLastSaved(NowUTC()), FKey(Key), FContentId(ContentId), FLock(this)
{
}

std::string TConfigurationStorage::GetText()
{
  TLockGuard Guard(FLock);
  return FText;
}

// Changes memory only; a Save must follow to reach the disk. The count rises even when the new
// text equals the old one, whereas Load fills FText without raising it.
void TConfigurationStorage::SetText(const std::string& Text)
{
  TLockGuard Guard(FLock);
  FText = Text;
  ++FChangeCount;
}

bool TConfigurationStorage::GetReadOnly()
{
  TLockGuard Guard(FLock);
  return FReadOnly;
}

void TConfigurationStorage::SetReadOnly(bool Value)
{
  TLockGuard Guard(FLock);
  FReadOnly = Value;
}

// Saves Text even on read-only storage, then leaves the storage read-only so that later saves
// cannot overwrite what the next start is to read. The lock is held throughout, so no other thread
// sees the storage briefly writable.
bool TConfigurationStorage::ReplaceForRestart(const std::string& Text)
{
  TLockGuard Guard(FLock);
  const std::string Previous = GetText();
  const bool WasReadOnly = GetReadOnly();
  SetReadOnly(false);
  SetText(Text);
  if (!Save())
  {
    // Putting the old text back counts as a change too: a failed replacement raises FChangeCount
    // by two, for example from 5 to 7.
    SetText(Previous);
    SetReadOnly(WasReadOnly);
    return false;
  }
  SetReadOnly(true);
  return true;
}

int32_t TConfigurationStorage::GetChangeCount()
{
  TLockGuard Guard(FLock);
  return FChangeCount;
}

TDateTime TConfigurationStorage::GetLastSaved()
{
  TLockGuard Guard(FLock);
  return FLastSaved;
}

std::string TConfigurationStorage::GetKey()
{
  TLockGuard Guard(FLock);
  return FKey;
}

std::string TConfigurationStorage::GetContentId()
{
  TLockGuard Guard(FLock);
  return FContentId;
}

std::string TConfigurationDiskStorage::GetFileName()
{
  TLockGuard Guard(FLock);
  return FFileName;
}

void TConfigurationDiskStorage::SetFileName(const std::string& FileName)
{
  TLockGuard Guard(FLock);
  FFileName = FileName;
}

void TConfigurationDiskStorage::Load()
{
  TLockGuard Guard(FLock);
  // Read, reported and kept once; the configurator loads several times per
  // start.
  if (FBadFileKept || !FMissingKeyFile.empty())
  {
    FText.clear();
    return;
  }
  const std::string Data = ReadWholeFile(FFileName);
  std::string Text;
  const int32_t Code = DecodeBackupString(Data, FKey, FContentId, Text);
  // Decoding alone is not enough: a file may decode well and still hold no complete configuration.
  // Positive codes are accepted here, unlike in ReadsBackAs.
  if (Code >= 0 && ParsesAsConfiguration(Text))
  {
    FText = Text;
    return;
  }
  FText.clear();
  // Error codes are negative and logged without the sign, so -3 appears as 3.
  if (Code < 0)
    LogFmt(lsEmergency, "Unable to load config file - error ", -Code);
  else
    LogFmt(lsEmergency, "Unable to load config file - ", FFileName, " holds no complete configuration");
  std::string Error;
  const std::string Kept = FFileName + ".bad";
  if (!WriteFileAtomically(Kept, Kept + ".tmp", Data, Error))
    LogFmt(lsEmergency, "Unable to keep the unreadable config file: ", Error);
  // Read-only keeps an ordinary Save from overwriting the file that could not be read.
  // ReplaceForRestart lifts this for its own save, and Saved clears FBadFileKept so that Load
  // reads the file again.
  FReadOnly = true;
  FBadFileKept = true;
  LogFmt(lsEmergency, "Config file ", FFileName, " kept as ", Kept,
         "; configuration changes are not saved until it is replaced");
}

// Puts the storage into a state where Load gives empty text and Save is refused. The file name and
// fill function are kept for EncodedText, which obtains the key once a replacement is really to be
// written.
void TConfigurationDiskStorage::SetKeyMissing(const std::string& KeyFileName, const TRandomFill& KeyFill)
{
  TLockGuard Guard(FLock);
  FMissingKeyFile = KeyFileName;
  FKeyFill = KeyFill;
  FKey.clear();
  FReadOnly = true;
}

void TConfigurationDiskStorage::SetUnconvertedFile(const std::string& FileName)
{
  TLockGuard Guard(FLock);
  FUnconvertedFile = FileName;
}

bool TConfigurationDiskStorage::EncodedText(std::string& Data)
{
  // Empty text is refused without a log line. CreateConfigurationStorage relies on this when it
  // calls SaveAs only to switch the file name and key.
  if (FText.empty())
    return false;
  if (FReadOnly)
  {
    // Said every time: the change is kept in memory only and the user must
    // learn that the next start will not have it.
    SaveFailed("the configuration storage is read-only");
    return false;
  }
  // Reached only after the read-only check, so an ordinary save cannot create a key while the old
  // file is still unreadable. FMissingKeyFile is cleared only on success, so a failed attempt is
  // repeated by the next save.
  if (!FMissingKeyFile.empty())
  {
    // A whole new configuration replaces the file no key can read any more.
    try
    {
      FKey = LoadOrCreateStorageKey(FMissingKeyFile, FKeyFill);
    }
    catch (const std::exception& E)
    {
      SaveFailed(E.what());
      return false;
    }
    FMissingKeyFile.clear();
  }
  Data = EncodeBackupString(FText, FKey, FContentId);
  return !Data.empty();
}

void TConfigurationDiskStorage::SaveFailed(const std::string& Error)
{
  LogFmt(lsError, "Unable to save config file ", FFileName, ": ", Error);
}

// Call only after the write succeeded and with the lock held: it deletes the plain file that the
// new one replaces.
void TConfigurationDiskStorage::Saved()
{
  FLastSaved = NowUTC();
  FBadFileKept = false;
  if (FUnconvertedFile.empty())
    return;
  if (::unlink(FUnconvertedFile.c_str()) == 0)
    LogFmt(lsNotice, "Config file ", FUnconvertedFile, " replaced by ", FFileName, " and removed");
  FUnconvertedFile.clear();
}

bool TConfigurationDiskStorage::Save()
{
  TLockGuard Guard(FLock);
  std::string Data;
  if (!EncodedText(Data))
    return false;
  std::string Error;
  if (!WriteFileInPlace(FFileName, Data, Error))
  {
    SaveFailed(Error);
    return false;
  }
  Saved();
  return true;
}

// The new name, key and content id stay in force even when the save fails, so later saves go to
// the new file.
bool TConfigurationDiskStorage::SaveAs(const std::string& FileName, const std::string& Key,
                                       const std::string& ContentId)
{
  TLockGuard Guard(FLock);
  FKey = Key;
  FContentId = ContentId;
  FFileName = FileName;
  return Save();
}

// Differs from the base Save only in the write, which goes through a second name such as
// config.xml.tmp beside the target.
bool TConfigurationDiskSwapStorage::Save()
{
  TLockGuard Guard(FLock);
  std::string Data;
  if (!EncodedText(Data))
    return false;
  std::string Error;
  if (!WriteFileAtomically(FFileName, FFileName + ".tmp", Data, Error))
  {
    SaveFailed(Error);
    return false;
  }
  Saved();
  return true;
}

namespace
{

std::unique_ptr<TConfigurationDiskStorage>
NewStorage(bool Swap, const std::string& Key, const std::string& ContentId, const std::string& FileName)
{
  std::unique_ptr<TConfigurationDiskStorage> Storage;
  if (Swap)
    Storage = std::make_unique<TConfigurationDiskSwapStorage>(Key, ContentId);
  else
    Storage = std::make_unique<TConfigurationDiskStorage>(Key, ContentId);
  Storage->SetFileName(FileName);
  return Storage;
}

bool Exists(const std::string& FileName)
{
  struct stat Info;
  return ::stat(FileName.c_str(), &Info) == 0;
}

// Only ENOENT counts as missing. Another error, such as a denied directory, or a dangling link
// does not, because the key file may still be there.
bool Missing(const std::string& FileName)
{
  struct stat Info;
  return ::lstat(FileName.c_str(), &Info) != 0 && errno == ENOENT;
}

bool NonEmptyFile(const std::string& FileName)
{
  struct stat Info;
  return ::stat(FileName.c_str(), &Info) == 0 && Info.st_size > 0;
}

// The text of a plain configuration file as a load reads it; empty when it
// cannot be read.
std::string PlainText(const std::string& FileName)
{
  try
  {
    std::string Text;
    return DecodeBackupString(ReadWholeFile(FileName), "", "", Text) >= 0 ? Text : std::string();
  }
  catch (const std::exception&)
  {
    return {};
  }
}

// Whether FileName decodes to exactly Text under the key.
bool ReadsBackAs(const std::string& FileName, const std::string& Key, const std::string& ContentId,
                 const std::string& Text)
{
  try
  {
    std::string Decoded;
    // Asks for exactly bbOK, stricter than Load, because the plain copy is deleted on the strength
    // of this answer.
    return DecodeBackupString(ReadWholeFile(FileName), Key, ContentId, Decoded) == bbOK && Decoded == Text;
  }
  catch (const std::exception&)
  {
    return false;
  }
}

} // namespace

std::unique_ptr<TConfigurationDiskStorage> CreateConfigurationStorage(const std::string& Base, bool Encrypted,
                                                                      bool Swap, const std::string& ContentId,
                                                                      const TRandomFill& KeyFill)
{
  const std::string PlainName = Base + ".xml";
  if (!Encrypted)
    return NewStorage(Swap, "", "", PlainName);
  const std::string EncryptedName = Base + ".bin";
  const std::string KeyFile = StorageKeyFileName(Base);
  // An empty encrypted file holds nothing that a new key could make unreadable, so only a
  // non-empty one stops here.
  if (NonEmptyFile(EncryptedName) && Missing(KeyFile))
  {
    // A new key would only make the file unreadable for good; the lost key
    // file may still come back.
    LogFmt(lsEmergency, "Config file ", EncryptedName, " cannot be read: its key file ", KeyFile,
           " is missing. No new key is made; configuration changes are not saved until a whole "
           "configuration is uploaded");
    std::unique_ptr<TConfigurationDiskStorage> Storage = NewStorage(Swap, "", ContentId, EncryptedName);
    Storage->SetKeyMissing(KeyFile, KeyFill);
    return Storage;
  }
  // An exception from here goes to the caller before any configuration file was changed.
  const std::string Key = LoadOrCreateStorageKey(KeyFile, KeyFill);
  // The encrypted file wins whenever it exists. If the plain one holds a different text, both stay
  // and the plain one is not used.
  if (Exists(EncryptedName))
  {
    // Stopped between writing the encrypted file and deleting the plain one.
    if (Exists(PlainName) && ReadsBackAs(EncryptedName, Key, ContentId, PlainText(PlainName)))
    {
      if (::unlink(PlainName.c_str()) == 0)
        LogFmt(lsNotice, "Config file ", PlainName, " was already converted and is now removed");
    }
    return NewStorage(Swap, Key, ContentId, EncryptedName);
  }

  std::unique_ptr<TConfigurationDiskStorage> Storage = NewStorage(Swap, "", "", PlainName);
  Storage->Load();
  const std::string Text = Storage->GetText();
  if (Storage->GetReadOnly())
  {
    // Kept as it is: the administrator's only copy. An uploaded
    // configuration takes its place.
    Storage->SaveAs(EncryptedName, Key, ContentId);
    // The failed Load left the text empty, so SaveAs wrote nothing and only changed the target.
    // The first save that succeeds then deletes the plain file.
    Storage->SetUnconvertedFile(PlainName);
    return Storage;
  }
  // The result is not needed: ReadsBackAs below judges the file actually on disk against Text,
  // which was copied before the switch.
  Storage->SaveAs(EncryptedName, Key, ContentId);
  if (Text.empty())
  {
    // Nothing to keep, and kept it would stand in for a configuration at
    // every start, so the default could never take its place.
    LogFmt(lsWarning, "Config file ", PlainName, " is empty and was removed");
    ::unlink(PlainName.c_str());
    return Storage;
  }
  // The plain file is the only copy until the encrypted one has proved readable.
  if (!ReadsBackAs(EncryptedName, Key, ContentId, Text))
  {
    LogFmt(lsError, "Config file ", PlainName, " was not converted; it is kept");
    return Storage;
  }
  if (::unlink(PlainName.c_str()) != 0)
    LogFmt(lsError, "Unable to delete the converted config file ", PlainName, ": ", std::strerror(errno));
  return Storage;
}

// The product code becomes the content id, which is used only for encrypted storage; a plain file
// gets an empty one.
std::unique_ptr<TConfigurationDiskStorage> CreateConfigurationStorage(const std::string& Base, bool Encrypted,
                                                                      bool Swap)
{
  return CreateConfigurationStorage(Base, Encrypted, Swap, DeviceIdentity().ProductCode);
}

} // namespace corvalin
