// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace corvalin
{

class TTestTempDir
{
public:
  TTestTempDir()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "corvalin-test-XXXXXX").string();
    if (!mkdtemp(Template.data()))
      throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  ~TTestTempDir()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTestTempDir(const TTestTempDir&) = delete;
  TTestTempDir& operator=(const TTestTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

} // namespace corvalin
