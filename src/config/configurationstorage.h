// The configuration text in memory and the one file that keeps it: normally
// an encrypted backup blob ("config-ng.bin") labelled with the device's
// product code. The configurator sets the text and saves after each change;
// a read-only flag stops all writing while the configuration is being
// replaced or the appliance goes down.
#pragma once

#include "foundation/datetime.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/randomtoken.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TConfigurationStorage
{
public:
  // Key: password of the blob format, empty for a plain file. ContentId: the
  // identifier the blob must carry, empty for a plain file.
  TConfigurationStorage(const std::string& Key, const std::string& ContentId);
  TConfigurationStorage(const TConfigurationStorage&) = delete;
  TConfigurationStorage& operator=(const TConfigurationStorage&) = delete;
  virtual ~TConfigurationStorage() = default;

  // Throws std::system_error when the file cannot be opened or read.
  virtual void Load() = 0;
  // True only when the text was written: false for an error, an empty text
  // and while read-only.
  virtual bool Save() = 0;

  std::string GetText();
  // Also while read-only: the text changes in memory.
  void SetText(const std::string& Text);
  bool GetReadOnly();
  void SetReadOnly(bool Value);
  // Text becomes the stored configuration of the next start: saved also
  // while read-only (the way out of a file that could not be read), then
  // read-only until the restart, so nothing overwrites it. False when the
  // save fails; text and flag are then as before.
  bool ReplaceForRestart(const std::string& Text);
  int32_t GetChangeCount();
  TDateTime GetLastSaved();
  std::string GetKey();
  std::string GetContentId();

  TFixedCriticalSection& Lock() { return FLock; }

protected:
  std::string FText;
  TDateTime FLastSaved;
  std::string FKey;
  std::string FContentId;
  TFixedCriticalSection FLock;
  int32_t FChangeCount = 0;
  bool FReadOnly = false;
};

class TConfigurationDiskStorage : public TConfigurationStorage
{
public:
  using TConfigurationStorage::TConfigurationStorage;

  std::string GetFileName();
  void SetFileName(const std::string& FileName);

  // A file that cannot be decoded, or whose text is no whole configuration,
  // leaves the text empty, is kept beside as FileName + ".bad" and makes the
  // storage read-only, so that the defaults the configurator falls back to
  // never overwrite it. That happens once: later loads of the same file give
  // the empty text quietly until a save has replaced it.
  void Load() override;
  // Writes FileName in place.
  bool Save() override;
  // Binds the storage to another file and key, then saves through the
  // object's own Save.
  bool SaveAs(const std::string& FileName, const std::string& Key, const std::string& ContentId);

  // The encrypted file exists but its key file is gone: nothing is read,
  // the storage is read-only, and only a save after the read-only flag was
  // cleared (a whole new configuration) makes a new key in KeyFileName.
  void SetKeyMissing(const std::string& KeyFileName, const TRandomFill& KeyFill);
  // A plain file whose conversion could not finish; removed once a save has
  // written the encrypted file.
  void SetUnconvertedFile(const std::string& FileName);

protected:
  // The encoded text, or empty when nothing is to be written.
  bool EncodedText(std::string& Data);
  void SaveFailed(const std::string& Error);
  // After a save wrote FFileName.
  void Saved();

  std::string FFileName;
  std::string FMissingKeyFile;
  TRandomFill FKeyFill;
  std::string FUnconvertedFile;
  bool FBadFileKept = false;
};

// Saves through FileName + ".tmp" and a rename, so the previous file stays
// whole until the new one is complete.
class TConfigurationDiskSwapStorage : public TConfigurationDiskStorage
{
public:
  using TConfigurationDiskStorage::TConfigurationDiskStorage;

  bool Save() override;
};

// Not Encrypted: a storage of Base + ".xml" in plain text. Encrypted: a
// storage of Base + ".bin" under the device's key (StorageKeyFileName(Base))
// labelled with ContentId; when only Base + ".xml" exists it is loaded,
// written encrypted, read back and only then deleted (an empty one, which
// holds nothing to convert, is deleted at once; one that does not load stays
// where it is). Both files present with the same text are a conversion cut
// short: the plain one is deleted. An encrypted file without its key file
// gives a read-only storage (no new key could read it). Errors opening the
// plain file and a refused key reach the caller as exceptions.
std::unique_ptr<TConfigurationDiskStorage> CreateConfigurationStorage(const std::string& Base, bool Encrypted,
                                                                      bool Swap, const std::string& ContentId,
                                                                      const TRandomFill& KeyFill = {});
// The same labelled with the device's product code.
std::unique_ptr<TConfigurationDiskStorage> CreateConfigurationStorage(const std::string& Base, bool Encrypted,
                                                                      bool Swap);

} // namespace corvalin
