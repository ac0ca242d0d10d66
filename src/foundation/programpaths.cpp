/*
 * Derives the directory layout from the executable's location, keeps it in one function-local
 * static, and creates and removes directory trees. ProgramPaths and SetProgramPaths both go
 * through Instance, which computes the layout on its first call. The object is handed out by
 * reference without a lock, so replacing it has to precede concurrent readers. Removal works
 * through directory descriptors instead of rebuilt path texts, and an entry that resists removal
 * shows up only as a failing final rmdir.
 */
#include "foundation/programpaths.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvalin
{

std::string WithTrailingSlash(std::string Path)
{
  if (Path.empty() || Path.back() != '/')
    Path += '/';
  return Path;
}

bool FileExists(const std::string& Path)
{
  // A directory or device counts as well; any stat failure, such as a parent that may not be
  // searched, reads as "does not exist".
  struct stat Info;
  return ::stat(Path.c_str(), &Info) == 0;
}

bool DirectoryExists(const std::string& Path)
{
  struct stat Info;
  return ::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

namespace
{

std::string CurrentDirectory()
{
  // The error_code overload does not throw when the current directory has been removed; "/" then
  // stands in, which keeps the result absolute.
  std::error_code Error;
  const std::filesystem::path Current = std::filesystem::current_path(Error);
  return Error ? std::string("/") : Current.string();
}

// Parent directory of a directory path that ends in "/"; "/" is its own parent.
std::string ParentDirectory(const std::string& Directory)
{
  // "/opt/app/bin/" loses its last slash, the remaining last slash is at index 8, and the result
  // is "/opt/app/". For "/bin/" that slash is at index 0, so the answer is "/".
  std::string Path = Directory;
  while (Path.size() > 1 && Path.back() == '/')
    Path.pop_back();
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos || Slash == 0)
    return "/";
  return Path.substr(0, Slash + 1);
}

TProgramPaths& Instance()
{
  // Initialised once, even with several threads arriving together. SetProgramPaths also comes
  // through here, so its first call computes these values and then overwrites them.
  static TProgramPaths Paths = ComputeProgramPaths(CurrentExecutablePath());
  return Paths;
}

struct TFd
{
  int Fd;
  explicit TFd(int Value) : Fd(Value) {}
  ~TFd()
  {
    if (Fd >= 0)
      close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

std::vector<std::string> EntryNames(int DirectoryFd)
{
  std::vector<std::string> Names;
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's DirectoryFd stays usable for the removals.
  const int Copy = dup(DirectoryFd);
  if (Copy < 0)
    return Names;
  DIR* Dir = fdopendir(Copy);
  if (!Dir)
  {
    close(Copy);
    return Names;
  }
  while (const dirent* Entry = readdir(Dir))
  {
    const std::string_view Name = Entry->d_name;
    if (Name != "." && Name != "..")
      Names.emplace_back(Name);
  }
  closedir(Dir);
  return Names;
}

// Empties the directory open as DirectoryFd. Entries are read first and removed
// afterwards so the listing is not disturbed by the removals.
void DeleteContents(int DirectoryFd)
{
  for (const std::string& Name : EntryNames(DirectoryFd))
  {
    struct stat Info;
    // Without AT_SYMLINK_NOFOLLOW a link to a directory would look like a directory and be
    // descended into; this way it is unlinked like a file.
    if (fstatat(DirectoryFd, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(Info.st_mode))
    {
      // O_NOFOLLOW makes the open fail if the name has become a link since the fstatat. Each
      // nesting level keeps one descriptor open during its recursion.
      TFd Sub(openat(DirectoryFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (Sub.Fd >= 0)
        DeleteContents(Sub.Fd);
      unlinkat(DirectoryFd, Name.c_str(), AT_REMOVEDIR);
    }
    else
      unlinkat(DirectoryFd, Name.c_str(), 0);
  }
}

} // namespace

TProgramPaths ComputeProgramPaths(const std::string& ExecutablePath, const std::string& LogDirectory,
                                  const std::string& DatabaseDirectory, const std::string& ConfigDirectory)
{
  std::filesystem::path Executable(ExecutablePath);
  // An empty path counts as relative and ends up as the current directory itself: "/home/x" joined
  // with "" gives "/home/x/", whose parent path is "/home/x".
  if (Executable.is_relative())
    Executable = std::filesystem::path(CurrentDirectory()) / Executable;
  Executable = Executable.lexically_normal();

  TProgramPaths Paths;
  Paths.ProgramDirectory = WithTrailingSlash(Executable.parent_path().string());
  Paths.BaseDirectory = ParentDirectory(Paths.ProgramDirectory);
  Paths.WebDirectory = Paths.BaseDirectory + "webspace/";
  Paths.WanFirmwareDirectory = Paths.BaseDirectory + "wanfirmware/";
  Paths.WwanImagesCacheDirectory = Paths.BaseDirectory + "wwanimagescache";
  Paths.LogDirectory = WithTrailingSlash(LogDirectory);
  Paths.DatabaseDirectory = WithTrailingSlash(DatabaseDirectory);
  Paths.ConfigDirectory = WithTrailingSlash(ConfigDirectory);
  Paths.ConfigFileNames = {Paths.ConfigDirectory + "config-ng", Paths.ConfigDirectory + "config-ng.xml",
                           Paths.ConfigDirectory + "config-ng.bin", Paths.ConfigDirectory + "config.xml"};
  Paths.LogFilePath = Paths.LogDirectory + "Corvalin_log";
  return Paths;
}

std::string CurrentExecutablePath()
{
  char Buffer[PATH_MAX];
  const ssize_t Length = readlink("/proc/self/exe", Buffer, sizeof(Buffer));
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer may
  // hold a truncated path and is refused.
  if (Length <= 0 || static_cast<size_t>(Length) >= sizeof(Buffer))
    return {};
  return std::string(Buffer, static_cast<size_t>(Length));
}

const TProgramPaths& ProgramPaths()
{
  return Instance();
}

void SetProgramPaths(const TProgramPaths& Paths)
{
  Instance() = Paths;
}

bool CreateProgramDirectories()
{
  const TProgramPaths& Paths = ProgramPaths();
  bool Ok = true;
  for (const std::string* Directory :
       {&Paths.ConfigDirectory, &Paths.LogDirectory, &Paths.WebDirectory, &Paths.DatabaseDirectory})
    Ok = MakeDirectories(*Directory) && Ok;
  return Ok;
}

std::string GetTempDirectory()
{
  return "/tmp/";
}

bool DeleteDirectoryTree(const std::string& Directory)
{
  try
  {
    std::string Path = Directory;
    // With a trailing slash the system would resolve a link in the last component despite
    // O_NOFOLLOW, so the slashes must go before the open.
    while (!Path.empty() && Path.back() == '/')
      Path.pop_back();
    if (Path.empty())
      return false;
    {
      TFd Top(open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (Top.Fd < 0)
        return false;
      DeleteContents(Top.Fd);
    }
    return rmdir(Path.c_str()) == 0;
  }
  catch (...)
  {
    return false;
  }
}

bool MakeDirectories(const std::string& Directory)
{
  std::error_code Error;
  std::filesystem::path Path(Directory);
  std::filesystem::path Partial;
  for (const auto& Part : Path)
  {
    // "/a/b/" iterates as "/", "a", "b" and an empty part, so mkdir sees "/a" and then "/a/b".
    Partial /= Part;
    if (Part.empty() || Part == "/")
      continue;
    if (mkdir(Partial.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  // EEXIST is also reported for a plain file, so only this check tells whether the full path
  // really is a directory.
  return std::filesystem::is_directory(Path, Error);
}

} // namespace corvalin
