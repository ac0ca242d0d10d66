/*
 * Checks the file side of the configuration: where its files lie, how a classic file is converted,
 * when a configuration counts as missing, and how text files are written and copied. The fixture
 * gives each test its own directory tree and a captured log, so tests can write files and compare
 * the complete log without affecting one another.
 */
#include "appliance/configfiles.h"
#include "foundation/textfile.h"
#include "tests/appliance/testpaths.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvalin
{

namespace
{

class ConfigFilesTest : public ::testing::Test
{
protected:
  test::TTestPaths Paths;
  test::TCaptureLog Log;
};

const char* const ConversionMessage = "This router just got updated from Corvalin classic firmware to NG, "
                                      "the configuration has been converted.";

} // namespace

TEST_F(ConfigFilesTest, PathsLieInTheConfigurationDirectory)
{
  EXPECT_EQ(ConfigurationBinPath(), Paths.Etc("config-ng.bin"));
  EXPECT_EQ(ConfigurationXMLPath(), Paths.Etc("config-ng.xml"));
  EXPECT_EQ(ClassicConfigurationPath(), Paths.Etc("config.xml"));
  EXPECT_EQ(ConfigurationTemplatePath(), Paths.Etc("config-template.xml"));
  EXPECT_EQ(ConfigurationBasePath(), Paths.Etc("config-ng"));
}

TEST_F(ConfigFilesTest, ClassicFileIsConvertedWhenNoNewFileExists)
{
  Paths.Write("etc/config.xml", "<CONFIGURATION>\r\n  <A>1</A>\r\n</CONFIGURATION>");
  EXPECT_TRUE(ConvertClassicConfiguration());
  // The conversion works on lines: each CR LF becomes LF, and the last line gains the newline it
  // lacked in the input.
  EXPECT_EQ(FileToString(ConfigurationXMLPath()), "<CONFIGURATION>\n  <A>1</A>\n</CONFIGURATION>\n");
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::pair<TLogSeverity, std::string>>{{lsNotice, ConversionMessage}}));
  struct stat Info;
  ASSERT_EQ(::stat(ConfigurationXMLPath().c_str(), &Info), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
}

TEST_F(ConfigFilesTest, ClassicFileIsLeftAloneBesideANewerFile)
{
  for (const char* Newer : {"etc/config-ng.xml", "etc/config-ng.bin"})
  {
    // A new tree per pass keeps the newer file of one pass from deciding the next. Nothing is
    // written to the fixture's own tree, which is what the checks after the loop rely on.
    test::TTestPaths Fresh;
    Fresh.Write("etc/config.xml", "<CLASSIC/>");
    Fresh.Write(Newer, "newer");
    EXPECT_FALSE(ConvertClassicConfiguration()) << Newer;
    EXPECT_EQ(FileToString(Fresh.Path(Newer)), "newer");
  }
  EXPECT_FALSE(ConvertClassicConfiguration()) << "nothing to convert";
  EXPECT_FALSE(Paths.Exists("etc/config-ng.xml"));
  EXPECT_TRUE(Log.Entries().empty());
}

TEST_F(ConfigFilesTest, MissingMeansNoNonEmptyXMLOrBin)
{
  EXPECT_TRUE(ConfigurationMissing());
  Paths.Write("etc/config-ng.bin", "");
  EXPECT_TRUE(ConfigurationMissing()) << "an empty .bin counts as missing";
  Paths.Write("etc/config-ng.bin", "blob");
  EXPECT_FALSE(ConfigurationMissing());
  // The filled .bin has to go first, or it alone would keep the answer at false and the .xml cases
  // below would prove nothing.
  std::filesystem::remove(Paths.Etc("config-ng.bin"));
  Paths.Write("etc/config-ng.xml", "");
  EXPECT_TRUE(ConfigurationMissing()) << "an empty .xml counts as missing";
  Paths.Write("etc/config-ng.xml", "<CONFIGURATION/>");
  EXPECT_FALSE(ConfigurationMissing());
}

TEST_F(ConfigFilesTest, DefaultConfigurationCarriesNoPassword)
{
  const std::string& Text = DefaultConfigurationText();
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(Text.rfind("<CONFIGURATION>\n", 0), 0u);
  EXPECT_NE(Text.find("<GROUPNAME>root</GROUPNAME>"), std::string::npos);
  EXPECT_NE(Text.find("<LINE INDEX=\"0\">root</LINE>"), std::string::npos);
  EXPECT_EQ(Text.find("PASSWORD"), std::string::npos);
}

TEST_F(ConfigFilesTest, WriteTextFileReplacesWholeAndLeavesNoTemporary)
{
  const std::string Path = Paths.Etc("f.txt");
  ASSERT_TRUE(WriteTextFile(Path, "first, longer text"));
  // The second text is shorter on purpose: writing over the old bytes without truncating would
  // leave "second longer text".
  ASSERT_TRUE(WriteTextFile(Path, "second"));
  EXPECT_EQ(FileToString(Path), "second");
  EXPECT_FALSE(Paths.Exists("etc/f.txt.tmp"));
  struct stat Info;
  ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 0777, 0600u) << "a configuration file is readable by others";
  // Missing parent folders are not created; the write reports failure instead.
  EXPECT_FALSE(WriteTextFile(Paths.Path("no/such/folder/f.txt"), "x"));
}

TEST_F(ConfigFilesTest, CopyOfAMissingFileFails)
{
  EXPECT_FALSE(CopyTextFileLines(Paths.Etc("absent.xml"), Paths.Etc("copy.xml")));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(Paths.Exists("etc/copy.xml"));
}

} // namespace corvalin
