/*
 * Collects time zone names from a directory tree two levels deep. Regular files at the top are
 * listed by their own name, those one level down with the subdirectory in front, and deeper
 * directories are passed over. Names are appended to List in the order readdir delivers them, and
 * those already added stay there when a later step fails.
 */
#include "foundation/timezonenames.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{

namespace
{

struct TDirCloser
{
  void operator()(DIR* Dir) const { closedir(Dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// Following these entries would list the top directory again under "./" and its parent's files
// under "../".
bool IsDotEntry(std::string_view Name)
{
  return Name == "." || Name == "..";
}

bool IsIndexFile(std::string_view Name)
{
  return Name == "iso3166.tab" || Name == "localtime" || Name == "posixrules" || Name == "zone.tab";
}

TDirHandle OpenDirectoryAt(int ParentFd, const char* Name)
{
  const int Fd = openat(ParentFd, Name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0)
    return nullptr;
  DIR* Dir = fdopendir(Fd);
  // fdopendir takes over the descriptor only on success, after which closedir closes it; on
  // failure it must be closed here.
  if (!Dir)
    close(Fd);
  return TDirHandle(Dir);
}

// Each entry is classified through the link it may be (the database links
// aliases such as UTC to Etc/UTC). Calls Visit(name, stat) for every entry but
// "." and ".."; false when reading the directory failed.
template <typename TVisit>
bool WalkDirectory(DIR* Dir, TVisit&& Visit)
{
  const int Fd = dirfd(Dir);
  for (;;)
  {
    // readdir returns null both at the end and on an error. Clearing errno before each call keeps
    // a value left by a failed fstatat from looking like a read error.
    errno = 0;
    const dirent* Entry = readdir(Dir);
    if (!Entry)
      return errno == 0;
    if (IsDotEntry(Entry->d_name))
      continue;
    struct stat Info;
    if (fstatat(Fd, Entry->d_name, &Info, 0) != 0)
      continue; // a dangling link names no zone
    if (!Visit(Entry->d_name, Info))
      return false;
  }
}

} // namespace

bool ListTimeZoneNames(std::vector<std::string>& List, const std::string& Directory)
{
  TDirHandle Top(opendir(Directory.c_str()));
  // A missing directory counts as having no zones: the answer is true and List stays as it was.
  if (!Top)
    return errno == ENOENT || errno == ENOTDIR;
  return WalkDirectory(Top.get(),
                       [&](const char* Name, const struct stat& Info)
                       {
                         if (S_ISDIR(Info.st_mode))
                         {
                           TDirHandle Sub = OpenDirectoryAt(dirfd(Top.get()), Name);
                           if (!Sub)
                             return false;
                           // The file UTC in the subdirectory Etc is listed as "Etc/UTC".
                           const std::string Prefix = std::string(Name) + "/";
                           return WalkDirectory(Sub.get(),
                                                [&](const char* FileName, const struct stat& FileInfo)
                                                {
                                                  if (S_ISREG(FileInfo.st_mode))
                                                    List.push_back(Prefix + FileName);
                                                  return true;
                                                });
                         }
                         if (S_ISREG(Info.st_mode) && !IsIndexFile(Name))
                           List.push_back(Name);
                         return true;
                       });
}

} // namespace corvalin
