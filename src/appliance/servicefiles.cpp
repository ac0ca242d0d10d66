/*
 * Creates a generated file's folder before handing the text to the writer, and derives the run
 * folder from the configuration directory.
 */
#include "appliance/servicefiles.h"

#include "appliance/configfiles.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"

#include <cerrno>
#include <cstring>

namespace corvalin
{

bool WriteServiceFile(const std::string& Path, const std::string& Text)
{
  const size_t Slash = Path.rfind('/');
  // A bare name (no slash) and a file directly under the root (slash at 0) have no folder to
  // create.
  if (Slash != std::string::npos && Slash > 0 && !MakeDirectories(Path.substr(0, Slash)))
  {
    LogFmt(lsError, "Could not create the folder ", Path.substr(0, Slash), ": ", std::strerror(errno));
    return false;
  }
  return WriteTextFile(Path, Text);
}

std::string ServiceRunDirectory()
{
  if (ConfigDirectory() == "/etc/")
    return "/var/run/conf/";
  return ConfigDirectory() + "run/conf/";
}

} // namespace corvalin
