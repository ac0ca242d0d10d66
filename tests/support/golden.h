// Whole replies compared with files kept beside the test: a change anywhere in
// a reply shows as one failing comparison and the stored file tells what was
// expected. CORVALIN_UPDATE_GOLDEN=1 writes the files instead (then read the
// diff before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvalin::test
{

// Folder is usually std::filesystem::path(__FILE__).parent_path() / "golden".
inline void ExpectGolden(const std::filesystem::path& Folder, const std::string& Name,
                         const std::string& Text)
{
  const std::filesystem::path Path = Folder / Name;
  if (std::getenv("CORVALIN_UPDATE_GOLDEN") != nullptr)
  {
    std::filesystem::create_directories(Folder);
    std::ofstream(Path, std::ios::binary) << Text;
    return;
  }
  std::ifstream File(Path, std::ios::binary);
  ASSERT_TRUE(File.good()) << Path << " missing: run with CORVALIN_UPDATE_GOLDEN=1";
  std::stringstream Stored;
  Stored << File.rdbuf();
  EXPECT_EQ(Text, Stored.str()) << Name;
}

} // namespace corvalin::test
