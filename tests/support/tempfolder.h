// The one temporary folder of the tests: a fresh folder under the system's
// temporary folder ($TMPDIR or /tmp), removed with everything in it when the
// test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvalin
{

class TTempFolder
{
public:
  explicit TTempFolder(const std::string& Prefix = "corvalin-test")
  {
    std::string Template = (std::filesystem::temp_directory_path() / (Prefix + ".XXXXXX")).string();
    if (!mkdtemp(Template.data()))
      throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  ~TTempFolder()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Relative) const { return (FPath / Relative).string(); }
  // Creates (or replaces) a file at the relative path, with its folders.
  void WriteFile(const std::string& Relative, const std::string& Content = "x") const
  {
    std::filesystem::create_directories((FPath / Relative).parent_path());
    std::ofstream(FPath / Relative, std::ios::binary) << Content;
  }

private:
  std::filesystem::path FPath;
};

} // namespace corvalin
