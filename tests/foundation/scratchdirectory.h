// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvalin
{

class TScratchDirectory
{
public:
  explicit TScratchDirectory(const std::string& Prefix)
  {
    std::string Template = "/tmp/" + Prefix + ".XXXXXX";
    if (!mkdtemp(Template.data()))
      throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  ~TScratchDirectory()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TScratchDirectory(const TScratchDirectory&) = delete;
  TScratchDirectory& operator=(const TScratchDirectory&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  // Creates (or replaces) a small file at the relative path.
  void WriteFile(const std::string& Relative, const std::string& Content = "x") const
  {
    std::ofstream(FPath / Relative) << Content;
  }

private:
  std::filesystem::path FPath;
};

} // namespace corvalin
