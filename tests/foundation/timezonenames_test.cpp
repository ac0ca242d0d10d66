/*
 * Checks which names ListTimeZoneNames collects from a zone directory and when it reports failure.
 * The fixture tests build small trees in a scratch folder, while the last test reads the system's
 * own database if there is one. Lists are sorted before a full comparison, so the order of the
 * directory walk does not matter.
 */
#include "foundation/timezonenames.h"
#include "tests/support/tempfolder.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvalin
{
namespace
{

namespace fs = std::filesystem;

class TimeZoneNamesTest : public ::testing::Test
{
protected:
  void File(const std::string& Name) { FScratch.WriteFile(Name, "TZif"); }
  void Dir(const std::string& Name) { fs::create_directories(FRoot / Name); }

  TTempFolder FScratch{"zoneinfo_test"};
  // Refers into FScratch, which therefore has to be declared above it.
  const fs::path& FRoot = FScratch.Path();
};

std::vector<std::string> Sorted(std::vector<std::string> Names)
{
  std::sort(Names.begin(), Names.end());
  return Names;
}

TEST_F(TimeZoneNamesTest, ListsTopFilesAndOneLevelDownWithoutIndexFiles)
{
  for (const char* Name : {"UTC", "CET", "zone.tab", "iso3166.tab", "localtime", "posixrules"})
    File(Name);
  Dir("Europe");
  File("Europe/Berlin");
  File("Europe/Paris");
  Dir("America/Argentina");
  File("America/New_York");
  File("America/Argentina/Buenos_Aires");
  Dir("Etc");
  File("Etc/UTC");
  fs::create_symlink("Etc/UTC", FRoot / "Zulu");      // alias through a link
  fs::create_symlink("Berlin", FRoot / "Europe/Ber"); // link inside a directory
  fs::create_symlink("nowhere", FRoot / "Dangling");
  Dir("Empty");

  // An entry already in the vector must survive, since names are appended.
  std::vector<std::string> Names = {"kept"};
  EXPECT_TRUE(ListTimeZoneNames(Names, FRoot.string() + "/"));
  // Left out are the four index files, the dangling link, the empty directory and Buenos_Aires,
  // which lies two levels down. Links that reach a file are listed under their own names, as Zulu
  // and Europe/Ber are.
  EXPECT_EQ(Sorted(Names), Sorted({"kept", "UTC", "CET", "Zulu", "Europe/Berlin", "Europe/Paris",
                                   "Europe/Ber", "America/New_York", "Etc/UTC"}));
}

TEST_F(TimeZoneNamesTest, MissingDatabaseListsNothingAndSucceeds)
{
  std::vector<std::string> Names;
  EXPECT_TRUE(ListTimeZoneNames(Names, (FRoot / "absent/").string()));
  EXPECT_TRUE(Names.empty());
}

TEST_F(TimeZoneNamesTest, UnreadableSubdirectoryStopsTheWalk)
{
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  Dir("Locked");
  File("Locked/Zone");
  fs::permissions(FRoot / "Locked", fs::perms::none);
  std::vector<std::string> Names;
  EXPECT_FALSE(ListTimeZoneNames(Names, FRoot.string()));
  // Without its permissions back, an ordinary user could not empty the directory.
  fs::permissions(FRoot / "Locked", fs::perms::owner_all);
}

TEST(TimeZoneNames, SystemDatabase)
{
  if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "no zone database installed";
  std::vector<std::string> Names;
  EXPECT_TRUE(ListTimeZoneNames(Names));
  auto Has = [&](const std::string& Name)
  { return std::find(Names.begin(), Names.end(), Name) != Names.end(); };
  EXPECT_TRUE(Has("Europe/Berlin"));
  EXPECT_TRUE(Has("UTC"));
  EXPECT_FALSE(Has("zone.tab"));
  EXPECT_FALSE(Has("America/Argentina/Buenos_Aires"));
}

} // namespace
} // namespace corvalin
