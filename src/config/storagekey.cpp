/*
 * Reads the configuration key from its file, or creates one when there is no such file. An
 * existing file is opened first and then checked and read through that same descriptor, so
 * replacing the path in between cannot switch the file. Any other failure throws and never leads
 * to a new key, which would not fit the existing configuration.
 */
#include "config/storagekey.h"

#include "config/atomicfilewrite.h"
#include "foundation/log.h"
#include "foundation/uniquedescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{

namespace
{

void SystemRandomFill(uint8_t* Buffer, size_t Length)
{
  // RAND_bytes reports success only with 1. Going on after a failure could leave the key at its
  // initial zero bytes.
  if (RAND_bytes(Buffer, static_cast<int>(Length)) != 1)
    throw std::runtime_error("no random bytes for the configuration key");
}

std::string CreateKey(const std::string& KeyFileName, const TRandomFill& Fill)
{
  std::string Key(StorageKeySize, '\0');
  (Fill ? Fill : TRandomFill(SystemRandomFill))(reinterpret_cast<uint8_t*>(Key.data()), Key.size());
  std::string Error;
  // Stored before it is returned: a key that exists only in memory would be lost at the next
  // start.
  if (!WriteFileAtomically(KeyFileName, KeyFileName + ".tmp", Key, Error))
    throw std::runtime_error("unable to store the configuration key: " + Error);
  Log(lsNotice, "Created a new configuration key in " + KeyFileName);
  return Key;
}

} // namespace

std::string StorageKeyFileName(const std::string& Base)
{
  return Base + ".key";
}

std::string LoadOrCreateStorageKey(const std::string& KeyFileName, const TRandomFill& Fill)
{
  // With O_NOFOLLOW a symbolic link fails to open with an error other than ENOENT, so it is
  // refused below.
  TUniqueDescriptor Fd(::open(KeyFileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!Fd.Valid())
  {
    if (errno == ENOENT)
      return CreateKey(KeyFileName, Fill);
    throw std::runtime_error("unable to open the configuration key " + KeyFileName);
  }
  struct stat Info;
  if (::fstat(Fd.Get(), &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_uid != ::geteuid())
    throw std::runtime_error("the configuration key " + KeyFileName + " is not a file of this user");
  // Mode 0640 leaves 040 here and is reset to 0600.
  if ((Info.st_mode & 077) != 0)
  {
    Log(lsWarning, "The configuration key " + KeyFileName + " was readable by others; access restricted");
    if (::fchmod(Fd.Get(), 0600) != 0)
      throw std::runtime_error("unable to restrict the configuration key " + KeyFileName);
  }
  if (Info.st_size != static_cast<off_t>(StorageKeySize))
    throw std::runtime_error("the configuration key " + KeyFileName + " has the wrong size");
  std::string Key = ReadWholeDescriptor(Fd.Get(), KeyFileName);
  // The file may have changed since fstat, so the bytes actually read are counted again.
  if (Key.size() != StorageKeySize)
    throw std::runtime_error("the configuration key " + KeyFileName + " has the wrong size");
  return Key;
}

} // namespace corvalin
