// Where the program's files and directories lie. Computed once at start-up
// from the executable's location and read-only afterwards; start-up code (or a
// test, or the sandbox) may put other values in place before threads start.
#pragma once

#include <array>
#include <string>

namespace corvalin
{

struct TProgramPaths
{
  std::string ProgramDirectory;
  std::string BaseDirectory;
  std::string WebDirectory;
  std::string WanFirmwareDirectory;
  std::string WwanImagesCacheDirectory;
  std::string LogDirectory;
  std::string DatabaseDirectory;
  std::string ConfigDirectory;
  std::array<std::string, 4> ConfigFileNames;
  std::string LogFilePath;
};

// Every directory ends in "/" except WwanImagesCacheDirectory. A relative
// executable path is taken relative to the current directory.
TProgramPaths ComputeProgramPaths(const std::string& ExecutablePath,
                                  const std::string& LogDirectory = "/tmp/",
                                  const std::string& DatabaseDirectory = "/tmp/",
                                  const std::string& ConfigDirectory = "/etc/");

// The running executable (/proc/self/exe), "" when it cannot be read.
std::string CurrentExecutablePath();

// The process-wide paths; computed from the running executable on first use
// unless SetProgramPaths came first.
const TProgramPaths& ProgramPaths();
// Start-up only: no other thread may read the paths while they change.
void SetProgramPaths(const TProgramPaths& Paths);

// clang-format off
inline const std::string& ProgramDirectory() { return ProgramPaths().ProgramDirectory; }
inline const std::string& BaseDirectory() { return ProgramPaths().BaseDirectory; }
inline const std::string& WebDirectory() { return ProgramPaths().WebDirectory; }
inline const std::string& WanFirmwareDirectory() { return ProgramPaths().WanFirmwareDirectory; }
inline const std::string& WwanImagesCacheDirectory() { return ProgramPaths().WwanImagesCacheDirectory; }
inline const std::string& LogDirectory() { return ProgramPaths().LogDirectory; }
inline const std::string& DatabaseDirectory() { return ProgramPaths().DatabaseDirectory; }
inline const std::string& ConfigDirectory() { return ProgramPaths().ConfigDirectory; }
inline const std::array<std::string, 4>& ConfigFileNames() { return ProgramPaths().ConfigFileNames; }
inline const std::string& LogFilePath() { return ProgramPaths().LogFilePath; }
// clang-format on

// Creates ConfigDirectory, LogDirectory, WebDirectory and DatabaseDirectory
// with their missing parents (mode 0755). False when one could not be made.
bool CreateProgramDirectories();

// Directory with its missing parents, mode 0755 (mkdir -p); true when it is a
// directory afterwards.
bool MakeDirectories(const std::string& Directory);

// Path with one "/" at its end ("/" for an empty path).
std::string WithTrailingSlash(std::string Path);

// Whether something, or a directory, exists at Path (links followed).
bool FileExists(const std::string& Path);
bool DirectoryExists(const std::string& Path);

// Always "/tmp/".
std::string GetTempDirectory();

// Removes Directory and everything in it; true when the directory itself was
// removed. Links are removed, never followed, so nothing outside the tree is
// touched; "/" (or a text that is only slashes) is refused.
bool DeleteDirectoryTree(const std::string& Directory);

} // namespace corvalin
