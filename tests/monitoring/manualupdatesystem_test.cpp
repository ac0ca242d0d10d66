/*
 * Checks how the update base path is picked from a configuration file, how packages are let in or
 * refused, and how the update system follows its driver. Driver and system meet through a status
 * file in one temporary folder, named by an environment that the fixture builds before both. The
 * package test reads its packages first, then writes the status file and begins one manual update
 * from it.
 */
#include "monitoring/manualupdatesystem.h"

#include "foundation/processwide.h"
#include "foundation/streams.h"
#include "monitoring/updates.h"
#include "monitoring/wwanimagecache.h"
#include "tests/monitoring/updatepackagebuilder.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvalin
{
namespace
{

TEST(UpdateBasePath, OnlyAnExistingAbsoluteFolderReplacesTmp)
{
  TTempFolder Folder;
  const std::string Existing = Folder.Path().string();
  const struct
  {
    std::string Text; // the file's content; "-" for no file
    std::string Path;
  } Cases[] = {
      {"-", "/tmp/"},
      {"BASEPATH=" + Existing + "\n", Existing + "/"},
      {"OTHER=1\nBASEPATH=\"" + Existing + "/\"\r\n", Existing + "/"},
      {"BASEPATH=" + Existing + "/missing\n", "/tmp/"},
      {"BASEPATH=relative\n", "/tmp/"},
      {"BASEPATH=\n", "/tmp/"},
      {"basepath=" + Existing + "\n", "/tmp/"},
  };
  const std::string Conf = Folder.File("update.conf");
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    // The previous case's file must go first, or a "-" case further down the list would read it.
    std::filesystem::remove(Conf);
    if (Case.Text != "-")
      std::ofstream(Conf) << Case.Text;
    EXPECT_EQ(UpdateBasePath(Conf), Case.Path);
  }
}

// The driver and the update system on a folder of their own, without keys.
class ManualUpdateSystem : public testing::Test
{
protected:
  static TUpdateDriverEnvironment InFolder(const TTempFolder& Folder)
  {
    TUpdateDriverEnvironment Environment;
    Environment.ScriptFolder = Folder.Path().string() + "/";
    Environment.StatusFile = Folder.File("update.status");
    return Environment;
  }

  TTempFolder Folder;
  // Declaration order matters: the folder gives the environment its paths, the driver takes the
  // environment, and the system takes the driver.
  TUpdateDriverEnvironment Environment = InFolder(Folder);
  TRouterUpdates Updates{Environment};
  TManualUpdateSystem System{Updates, nullptr, Folder.File("no-keys.pem"), Folder.File("no-update.conf")};
};

TEST_F(ManualUpdateSystem, ReadsPackagesWithTheSignatureRuleAndFollowsTheDriver)
{
  EXPECT_EQ(System.BasePath(), "/tmp/");
  // The script folder already ends in a slash, so the expected command holds two in a row.
  EXPECT_EQ(System.LocalUpdateCommand(),
            std::vector<std::string>{Environment.ScriptFolder + "/local-update"});

  test::TPackageBuilder Builder;
  Builder.Lines = {"Version=4.3.2", "BuildDate=2026-11-30 12:34:56", "MinVersion=0"};
  const std::string Target = Folder.File("localupdate") + "/";
  auto Read = [&](const std::string& Package, bool AllowUnsigned)
  {
    TMemoryStream Source(Package);
    return System.ReadPackage(Source, Target, TManualFirmwareUpdate::AcceptGeneration, AllowUnsigned);
  };
  // No shipped key: only an administrator's confirmation lets it in.
  EXPECT_EQ(Read(Builder.Build(), false), upNotSigned);
  EXPECT_FALSE(std::filesystem::exists(Target + "install.sh"));
  EXPECT_EQ(Read(Builder.Build(), true), upAllWritten);
  EXPECT_TRUE(std::filesystem::exists(Target + "install.sh"));
  // The confirmation excuses a lacking signature only; a package with this magic is still refused.
  Builder.Magic = "VUPDATE1";
  EXPECT_EQ(Read(Builder.Build(), true), upRefused);

  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read back without its blank and line end.
  std::ofstream(Environment.StatusFile) << " downloaded\r\n";
  EXPECT_EQ(System.ReadStatusFile(), "downloaded");
  EXPECT_TRUE(System.ManualUploadAllowed());
  EXPECT_TRUE(System.BeginManualUpdate());
  EXPECT_EQ(Updates.GetUpdateStatus(), usReadyToInstall);
  // The begun update moved the status on, which bars both a new upload and a second begin.
  EXPECT_FALSE(System.ManualUploadAllowed());
  EXPECT_FALSE(System.BeginManualUpdate());
}

TEST_F(ManualUpdateSystem, AnUploadWindowFirstFlushesTheWWANImageCache)
{
  TManualFirmwareUpdate Upload(System);
  // Without a cache there is nothing to free.
  Upload.FreeSpaceForUpload();
  TWWANImageCache Cache;
  TPublishGuard<TWWANImageCache> Published{ProcessWWANImageCache(), &Cache};
  Cache.SetMaximumSize(64 << 20);
  Upload.FreeSpaceForUpload();
  EXPECT_EQ(Cache.MaximumSize(), 0);
}

} // namespace
} // namespace corvalin
