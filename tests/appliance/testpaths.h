// Program paths inside a fresh temporary folder for one test: configuration,
// log, web and firmware folders all lie below it. The previous paths come
// back when the test ends.
#pragma once

#include "foundation/programpaths.h"
#include "tests/support/tempfolder.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace corvalin::test
{

class TTestPaths
{
public:
  TTestPaths() : FPrevious(ProgramPaths())
  {
    std::filesystem::create_directories(Dir.Path() / "etc");
    std::filesystem::create_directories(Dir.Path() / "bin");
    SetProgramPaths(ComputeProgramPaths((Dir.Path() / "bin" / "corvalind").string(), Path("tmp/"),
                                        Path("tmp/"), Path("etc/")));
  }
  ~TTestPaths() { SetProgramPaths(FPrevious); }
  TTestPaths(const TTestPaths&) = delete;
  TTestPaths& operator=(const TTestPaths&) = delete;

  std::string Path(const std::string& Relative) const { return (Dir.Path() / Relative).string(); }
  std::string Etc(const std::string& Name) const { return Path("etc/" + Name); }
  void Write(const std::string& Relative, const std::string& Content) const
  {
    std::filesystem::create_directories((Dir.Path() / Relative).parent_path());
    std::ofstream(Dir.Path() / Relative, std::ios::binary) << Content;
  }
  bool Exists(const std::string& Relative) const { return std::filesystem::exists(Dir.Path() / Relative); }

  TTempFolder Dir;

private:
  TProgramPaths FPrevious;
};

} // namespace corvalin::test
