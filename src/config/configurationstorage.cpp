#include "config/configurationstorage.h"

#include "config/atomicfilewrite.h"
#include "config/backupblob.h"
#include "config/deviceidentity.h"
#include "config/storagekey.h"
#include "foundation/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{

TConfigurationStorage::TConfigurationStorage(const std::string& Key, const std::string& ContentId)
    : FLastSaved(NowUTC()), FKey(Key), FContentId(ContentId), FLock(this)
{
}

std::string TConfigurationStorage::GetText()
{
  TLockGuard Guard(FLock);
  return FText;
}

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
  const std::string Data = ReadWholeFile(FFileName);
  std::string Text;
  const int32_t Code = DecodeBackupString(Data, FKey, FContentId, Text);
  FText = Text;
  if (Code >= 0)
    return;
  LogFmt(lsEmergency, "Unable to load config file - error ", -Code);
  std::string Error;
  const std::string Kept = FFileName + ".bad";
  if (!WriteFileAtomically(Kept, Kept + ".tmp", Data, Error))
    LogFmt(lsEmergency, "Unable to keep the undecodable config file: ", Error);
  FReadOnly = true;
  LogFmt(lsEmergency, "Config file ", FFileName, " kept as ", Kept,
         "; configuration changes are not saved until it is replaced");
}

bool TConfigurationDiskStorage::EncodedText(std::string& Data)
{
  if (FText.empty() || FReadOnly)
    return false;
  Data = EncodeBackupString(FText, FKey, FContentId);
  return !Data.empty();
}

void TConfigurationDiskStorage::SaveFailed(const std::string& Error)
{
  LogFmt(lsError, "Unable to save config file ", FFileName, ": ", Error);
}

bool TConfigurationDiskStorage::Save()
{
  TLockGuard Guard(FLock);
  std::string Data;
  if (!EncodedText(Data))
    return true;
  std::string Error;
  if (!WriteFileInPlace(FFileName, Data, Error))
  {
    SaveFailed(Error);
    return false;
  }
  FLastSaved = NowUTC();
  return true;
}

bool TConfigurationDiskStorage::SaveAs(const std::string& FileName, const std::string& Key,
                                       const std::string& ContentId)
{
  TLockGuard Guard(FLock);
  FKey = Key;
  FContentId = ContentId;
  FFileName = FileName;
  return Save();
}

bool TConfigurationDiskSwapStorage::Save()
{
  TLockGuard Guard(FLock);
  std::string Data;
  if (!EncodedText(Data))
    return true;
  std::string Error;
  if (!WriteFileAtomically(FFileName, FFileName + ".tmp", Data, Error))
  {
    SaveFailed(Error);
    return false;
  }
  FLastSaved = NowUTC();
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

// Whether FileName decodes to exactly Text under the key.
bool ReadsBackAs(const std::string& FileName, const std::string& Key, const std::string& ContentId,
                 const std::string& Text)
{
  try
  {
    std::string Decoded;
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
  const std::string Key = LoadOrCreateStorageKey(StorageKeyFileName(Base), KeyFill);
  const std::string EncryptedName = Base + ".bin";
  if (Exists(EncryptedName))
    return NewStorage(Swap, Key, ContentId, EncryptedName);

  std::unique_ptr<TConfigurationDiskStorage> Storage = NewStorage(Swap, "", "", PlainName);
  Storage->Load();
  const std::string Text = Storage->GetText();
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

std::unique_ptr<TConfigurationDiskStorage> CreateConfigurationStorage(const std::string& Base, bool Encrypted,
                                                                      bool Swap)
{
  return CreateConfigurationStorage(Base, Encrypted, Swap, DeviceIdentity().ProductCode);
}

} // namespace corvalin
