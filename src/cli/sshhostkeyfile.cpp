/*
 * Returns the key text from the file when it loads; in every other case it generates a key, writes
 * it over the file and returns it, even if that write fails.
 */
#include "cli/sshhostkeyfile.h"

#include "cli/sshconnection.h"
#include "config/atomicfilewrite.h"
#include "foundation/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

namespace corvalin
{

std::string LoadOrCreateSSHHostKey(const std::string& FileName)
{
  struct stat Info;
  // lstat does not follow a symbolic link, so a link under this name is not read as a key file.
  if (::lstat(FileName.c_str(), &Info) == 0 && S_ISREG(Info.st_mode))
  {
    std::string Text;
    try
    {
      Text = ReadWholeFile(FileName);
    }
    catch (const std::exception& E)
    {
      LogFmt(lsError, "The SSH host key file ", FileName, " could not be read: ", E.what());
    }
    if (SSHHostKeyLoads(Text))
    {
      // 077 covers the bits of group and others: 0640 & 077 is 040 and leads to chmod, while 0600
      // gives 0 and skips it.
      if ((Info.st_mode & 077) != 0 && ::chmod(FileName.c_str(), 0600) != 0)
        LogFmt(lsError, "The SSH host key file ", FileName,
               " is readable by others and could not be restricted");
      return Text;
    }
    std::fill(Text.begin(), Text.end(), '\0');
    LogFmt(lsError, "The SSH host key file ", FileName, " holds no usable key; a new key replaces it");
  }
  Log(lsInformational, "Generating new Hostkey for SSH CLI");
  std::string Key = GenerateSSHHostKeyText();
  if (Key.empty())
  {
    Log(lsError, "No SSH host key could be generated");
    return {};
  }
  std::string Error;
  if (!WriteFileAtomically(FileName, FileName + ".tmp", Key, Error))
    LogFmt(lsError, "The new SSH host key could not be stored in ", FileName, ": ", Error,
           "; it serves this run only");
  return Key;
}

} // namespace corvalin
