/*
 * Collects a package's files in a temporary folder beside the target and then swaps that folder
 * into the target's place. Files are created and filled one after another, with write-back started
 * early, and Commit must come last because it syncs the recorded names before renaming. If Commit
 * is not reached or fails before the rename, the destructor removes the temporary folder.
 */
#include "monitoring/updatepackagestaging.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvalin
{

namespace
{

[[noreturn]] void Fail(const std::string& What)
{
  throw EStreamError(What + ": " + std::strerror(errno));
}

std::string ParentOf(const std::string& Path)
{
  // "/data/fw" gives "/data", "/fw" gives "/" and a bare "fw" gives ".".
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos)
    return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

void SyncFolder(const std::string& Path)
{
  TUniqueDescriptor Folder(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Folder.Valid())
    ::fsync(Folder.Get());
}

void RemoveTree(const std::string& Path)
{
  std::error_code Ignored;
  std::filesystem::remove_all(Path, Ignored);
}

} // namespace

bool IsPlainPackageFileName(const std::string& Name)
{
  if (Name.empty() || Name.size() > 255 || Name == "." || Name == "..")
    return false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
  // count as below 0x20 and be refused.
  for (const char C : Name)
    if (C == '/' || static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      return false;
  return true;
}

TUpdateStagingFolder::TUpdateStagingFolder(const std::string& Target) : FTarget(Target)
{
  // With "/data/fw/" left as it is, the suffix added below would name a folder inside the target
  // instead of beside it.
  while (FTarget.size() > 1 && FTarget.back() == '/')
    FTarget.pop_back();
  if (FTarget.empty() || FTarget == "/")
    throw EStreamError("No target folder for the package");
  std::string Template = FTarget + ".staging-XXXXXX";
  // mkdtemp replaces the six X characters in Template itself, which then holds the real path.
  if (!::mkdtemp(Template.data()))
    Fail("Cannot create a staging folder beside " + FTarget);
  FPath = Template;
  FFolder.Reset(::open(FPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!FFolder.Valid())
  {
    RemoveTree(FPath);
    Fail("Cannot open the staging folder " + FPath);
  }
}

TUpdateStagingFolder::~TUpdateStagingFolder()
{
  if (!FCommitted)
    RemoveTree(FPath);
}

TFileStream TUpdateStagingFolder::CreateFile(const std::string& Name)
{
  if (!IsPlainPackageFileName(Name))
    throw EStreamError("Not a plain file name in the package");
  // The set also tells Commit which files to reopen and sync.
  if (!FNames.insert(Name).second)
    throw EStreamError("A file name occurs twice in the package");
  TUniqueDescriptor File(
      ::openat(FFolder.Get(), Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!File.Valid())
    Fail("Cannot create " + Name);
  return TFileStream(std::move(File));
}

void TUpdateStagingFolder::Written(TFileStream& File, int64_t Bytes)
{
  // One counter serves all files and FinishFile resets it, so files must be written one at a time.
  FUnflushed += Bytes;
  if (FUnflushed < WritebackPiece)
    return;
  // The disk starts on what is written while the unpack goes on, so the
  // sync before the rename finds little left to wait for.
  ::sync_file_range(File.Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
  FUnflushed = 0;
}

void TUpdateStagingFolder::FinishFile(TFileStream& File)
{
  // A failure shows again in Commit's sync, which decides.
  ::sync_file_range(File.Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
  FUnflushed = 0;
}

void TUpdateStagingFolder::Commit()
{
  // Every file on the disk before the folder takes the target's place.
  for (const std::string& Name : FNames)
  {
    TUniqueDescriptor File(::openat(FFolder.Get(), Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!File.Valid() || ::fsync(File.Get()) != 0)
      Fail("Cannot flush the package file " + Name);
  }
  // mkdtemp made the folder with mode 0700; it is opened to other users just before it takes the
  // target's place.
  if (::fchmod(FFolder.Get(), 0755) != 0 || ::fsync(FFolder.Get()) != 0)
    Fail("Cannot flush the staging folder");
  // The first attempt covers a target that does not exist yet; EEXIST leads to the exchange below.
  if (::renameat2(AT_FDCWD, FPath.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE) != 0)
  {
    if (errno == EEXIST)
    {
      // Swapped in one step; the earlier contents now lie at the staging path.
      if (::renameat2(AT_FDCWD, FPath.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_EXCHANGE) != 0)
        Fail("Cannot put the package in place of " + FTarget);
      FCommitted = true;
      RemoveTree(FPath);
    }
    else if (errno == EINVAL || errno == ENOSYS)
    {
      // A file system without renameat2's flags: move the earlier contents
      // aside first; between the two renames the target is briefly absent.
      std::string Aside = FTarget + ".old-XXXXXX";
      if (!::mkdtemp(Aside.data()))
        Fail("Cannot move " + FTarget + " aside");
      // A failed rename usually means there was no target, and then there is nothing to put back
      // if the next rename fails.
      const bool HadTarget = ::rename(FTarget.c_str(), (Aside + "/old").c_str()) == 0;
      if (::rename(FPath.c_str(), FTarget.c_str()) != 0)
      {
        // Putting the target back and removing the folder may both change errno, from which Fail
        // takes its message.
        const int Error = errno;
        if (HadTarget)
          ::rename((Aside + "/old").c_str(), FTarget.c_str());
        RemoveTree(Aside);
        errno = Error;
        Fail("Cannot put the package in place of " + FTarget);
      }
      FCommitted = true;
      RemoveTree(Aside);
    }
    else
      Fail("Cannot put the package in place of " + FTarget);
  }
  FCommitted = true;
  // Makes the rename itself durable. A failure is ignored because the new folder is already in
  // place.
  SyncFolder(ParentOf(FTarget));
}

} // namespace corvalin
