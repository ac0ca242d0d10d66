// Where an offline update package is unpacked: a staging folder beside the
// target folder (same file system), filled file by file and synced, then put
// in the target's place in one rename, so that the installer never sees half
// a package and a package never mixes with an earlier one's files. Until
// Commit the target is untouched; a staging folder that is not committed is
// removed with its files.
//
// File names are plain names inside the folder: no "/", no NUL or other
// control characters, not "." or "..", at most 255 bytes; a name is used
// once. Files are created exclusively and never through a link.
#pragma once

#include "foundation/streams.h"
#include "foundation/uniquedescriptor.h"

#include <set>
#include <string>

namespace corvalin
{

bool IsPlainPackageFileName(const std::string& Name);

class TUpdateStagingFolder
{
public:
  static constexpr int64_t WritebackPiece = int64_t(8) << 20;

  // Target: the folder that the package replaces, with or without its
  // trailing "/". Throws EStreamError when the staging folder cannot be made.
  explicit TUpdateStagingFolder(const std::string& Target);
  ~TUpdateStagingFolder();
  TUpdateStagingFolder(const TUpdateStagingFolder&) = delete;
  TUpdateStagingFolder& operator=(const TUpdateStagingFolder&) = delete;

  // A new file of the staging folder, open for writing. EStreamError for a
  // name that is not plain, used before, or that cannot be created.
  TFileStream CreateFile(const std::string& Name);
  // Bytes were written to File: every few MiB the disk is set to work on
  // them without waiting.
  void Written(TFileStream& File, int64_t Bytes);
  // A finished file: its write-back starts, the wait for it is Commit's.
  void FinishFile(TFileStream& File);
  // Syncs every file and the folder and puts it in the target's place; what
  // the target held before is removed. EStreamError when it cannot be done
  // (the target then stays as it was).
  void Commit();

  const std::string& Path() const { return FPath; }

private:
  std::string FTarget;
  std::string FPath;
  TUniqueDescriptor FFolder;
  std::set<std::string> FNames;
  int64_t FUnflushed = 0;
  bool FCommitted = false;
};

} // namespace corvalin
