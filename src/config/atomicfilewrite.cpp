/*
 * Writes files so that their data reaches the disk, and reads files whole. Both writers push the
 * data through one write-and-sync step and return false with a message that names the failed step,
 * the file and the system's reason; the readers throw std::system_error instead. The atomic writer
 * works under a second name and touches the target only by the rename.
 */
#include "config/atomicfilewrite.h"

#include "foundation/descriptorio.h"
#include "foundation/uniquedescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace corvalin
{

namespace
{

bool Fail(std::string& Error, const std::string& Step, const std::string& Name)
{
  // Reads errno, so it has to run before any clean-up call that could overwrite the reason.
  Error = Step + " " + Name + ": " + std::strerror(errno);
  return false;
}

bool WriteAndSync(int Fd, const std::string& Data, const std::string& Name, std::string& Error)
{
  if (!WriteAll(Fd, Data))
    return Fail(Error, "write", Name);
  if (::fsync(Fd) != 0)
    return Fail(Error, "fsync", Name);
  return true;
}

} // namespace

std::string DirectoryOfPath(const std::string& FileName)
{
  const size_t Slash = FileName.rfind('/');
  return Slash == std::string::npos ? std::string("./") : FileName.substr(0, Slash + 1);
}

bool WriteFileAtomically(const std::string& FileName, const std::string& TempName, const std::string& Data,
                         std::string& Error)
{
  // A missing file is the normal case. A leftover has to go, because O_EXCL below refuses a name
  // that exists, even as a link.
  if (::unlink(TempName.c_str()) != 0 && errno != ENOENT)
    return Fail(Error, "remove", TempName);
  {
    TUniqueDescriptor Fd(
        ::open(TempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!Fd.Valid())
      return Fail(Error, "create", TempName);
    if (!WriteAndSync(Fd.Get(), Data, TempName, Error))
    {
      ::unlink(TempName.c_str());
      return false;
    }
    // A late write error may show up only at close, so its result counts. Release gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(Fd.Release()) != 0)
    {
      Fail(Error, "close", TempName);
      ::unlink(TempName.c_str());
      return false;
    }
  }
  // rename works only within one file system, so TempName has to lie on the same one as FileName.
  if (::rename(TempName.c_str(), FileName.c_str()) != 0)
  {
    Fail(Error, "rename to " + FileName, TempName);
    ::unlink(TempName.c_str());
    return false;
  }
  const std::string Directory = DirectoryOfPath(FileName);
  TUniqueDescriptor Dir(::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Dir.Valid() || ::fsync(Dir.Get()) != 0)
    return Fail(Error, "fsync directory", Directory);
  return true;
}

bool WriteFileInPlace(const std::string& FileName, const std::string& Data, std::string& Error)
{
  // O_TRUNC empties the file at open, so a later failure can leave it empty or incomplete.
  TUniqueDescriptor Fd(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!Fd.Valid())
    return Fail(Error, "create", FileName);
  if (!WriteAndSync(Fd.Get(), Data, FileName, Error))
    return false;
  if (::close(Fd.Release()) != 0)
    return Fail(Error, "close", FileName);
  return true;
}

std::string ReadWholeFile(const std::string& FileName)
{
  TUniqueDescriptor Fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid())
    throw std::system_error(errno, std::generic_category(), "open " + FileName);
  return ReadWholeDescriptor(Fd.Get(), FileName);
}

std::string ReadWholeDescriptor(int Fd, const std::string& FileName)
{
  std::string Data;
  char Buffer[65536];
  for (;;)
  {
    const ssize_t Got = ::read(Fd, Buffer, sizeof(Buffer));
    // A signal that came before any data is no error; the read is repeated.
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      throw std::system_error(errno, std::generic_category(), "read " + FileName);
    if (Got == 0)
      return Data;
    Data.append(Buffer, static_cast<size_t>(Got));
  }
}

} // namespace corvalin
