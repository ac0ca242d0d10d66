// Fuzz targets keep their fixture for the whole run (the engine may end the
// process from anywhere, so it is never destroyed); its temporary folder is
// removed when the process exits, so replays leave nothing in /tmp.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin::test
{

inline void RemoveAtExit(const std::string& Folder)
{
  static std::mutex Lock;
  static std::vector<std::string> Folders;
  std::lock_guard Guard(Lock);
  if (Folders.empty())
    std::atexit(
        []
        {
          std::error_code Ignored;
          for (const std::string& Each : Folders)
            std::filesystem::remove_all(Each, Ignored);
        });
  Folders.push_back(Folder);
}

// The run's fixture: Made is never destroyed, the folder Folder(*Made)
// names is removed at exit. For a function-local static, so it runs once.
template <typename T, typename TFolder>
T& KeptFixture(T* Made, TFolder Folder)
{
  RemoveAtExit(Folder(*Made));
  return *Made;
}

} // namespace corvalin::test
