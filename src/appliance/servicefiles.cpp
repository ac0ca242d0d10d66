#include "appliance/servicefiles.h"

#include "appliance/configfiles.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

// mkdir -p with mode 0755 (the daemon's umask is 0).
bool MakeFolders(const std::string& Folder)
{
  struct stat Info;
  if (Folder.empty() || stat(Folder.c_str(), &Info) == 0)
    return true;
  const size_t Slash = Folder.rfind('/');
  if (Slash != std::string::npos && Slash > 0 && !MakeFolders(Folder.substr(0, Slash)))
    return false;
  if (mkdir(Folder.c_str(), 0755) == 0 || errno == EEXIST)
    return true;
  LogFmt(lsError, "Could not create the folder ", Folder, ": ", std::strerror(errno));
  return false;
}

} // namespace

bool WriteServiceFile(const std::string& Path, const std::string& Text)
{
  const size_t Slash = Path.rfind('/');
  if (Slash != std::string::npos && Slash > 0 && !MakeFolders(Path.substr(0, Slash)))
    return false;
  return WriteTextFile(Path, Text);
}

std::string ServiceRunDirectory()
{
  if (ConfigDirectory() == "/etc/")
    return "/var/run/conf/";
  return ConfigDirectory() + "run/conf/";
}

} // namespace corvalin
