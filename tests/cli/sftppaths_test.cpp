// The SFTP view's names: paths both ways, file names and the long names of a
// listing.
#include "cli/sftppaths.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

// Empty segments and "." vanish, and ".." takes away the segment before it but stops at the root.
// For "/X/./Y/../.." the path grows to X.Y, then loses Y and X and is empty. Quoting does not
// protect ".." or an empty name.
TEST(SFTPPaths, SFTPPathsMapToDottedPaths)
{
  // A segment with a dot of its own comes out quoted, as in "a...", because a bare dot would split
  // it in the dotted path. The overlong name at the end gives the empty path.
  const struct
  {
    std::string SFTP;
    std::string Dotted;
  } Cases[] = {
      {"/", ""},
      {".", ""},
      {"", ""},
      {"/ADMINRIGHTS/USERS", "ADMINRIGHTS.USERS"},
      {"ADMINRIGHTS/USERS", "ADMINRIGHTS.USERS"},
      {"//ADMINRIGHTS///USERS/", "ADMINRIGHTS.USERS"},
      {"/.", ""},
      {"/X/..", ""},
      {"/X/Y/..", "X"},
      {"/X/Y/.", "X.Y"},
      {"/X/../Y", "Y"},
      {"/X/./Y/../..", ""},
      {"/../../../etc", "etc"},
      {"/\"..\"/x", "x"},
      {"/a.../b", "\"a...\".b"},
      // Blanks and control bytes separate items outside quotes.
      {"a/b c", "a.b.c"},
      {std::string("/a\0b", 4), "a.b"},
      {"/\"my item\"/x", "\"my item\".x"},
      {"/\"a.b\"", "\"a.b\""},
      {"/\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"/\"\"/x", "x"},
      {std::string(5000, 'a'), ""},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.SFTP);
    EXPECT_EQ(SFTPPathToConfigPath(Case.SFTP), Case.Dotted);
  }
}

// On the way back a name is quoted only where the SFTP path needs it: a dot is harmless there, but
// a slash inside a name would split it.
TEST(SFTPPaths, DottedPathsMapBackAndAbsolutePathsAreStable)
{
  EXPECT_EQ(ConfigPathToSFTPPath(""), "/");
  EXPECT_EQ(ConfigPathToSFTPPath("ADMINRIGHTS.USERS"), "/ADMINRIGHTS/USERS");
  EXPECT_EQ(ConfigPathToSFTPPath("\"a.b\".c"), "/a.b/c");
  EXPECT_EQ(ConfigPathToSFTPPath("\"a/b\".c"), "/\"a/b\"/c");
  // What a client's "realpath" of a text gets.
  EXPECT_EQ(ConfigPathToSFTPPath(SFTPPathToConfigPath("a/b c")), "/a/b/c");
  for (const char* Path : {"/x/y", "/\"my item\"/x", "/a.../b", "/\"say \"\"hi\"\"\""})
  {
    const std::string Dotted = SFTPPathToConfigPath(Path);
    // The dotted forms are compared, not the SFTP ones, since the way back may spell a name with
    // other quotes than the client did.
    EXPECT_EQ(SFTPPathToConfigPath(ConfigPathToSFTPPath(Dotted)), Dotted) << Path;
  }
}

TEST(SFTPPaths, FileNamesOfTheView)
{
  // An empty object name stands for the whole configuration and gives "config" instead of "object"
  // and a name.
  EXPECT_EQ(SFTPStampedFileName("S123", "", "2024-03-05_141502"), "S123_config_2024-03-05_141502.bin");
  EXPECT_EQ(SFTPPlainFileName("S123", ""), "S123_config.bin");
  EXPECT_EQ(SFTPStampedFileName("S123", "tunnellist", "2024-03-05_141502"),
            "S123_object_tunnellist_2024-03-05_141502.bin");
  EXPECT_EQ(SFTPPlainFileName("S123", "tunnellist"), "S123_object_tunnellist.bin");
  // The leading T of the class name is dropped; file names use the rest in lower case, tags in
  // upper case.
  EXPECT_EQ(SFTPObjectName("TTunnelList"), "tunnellist");
  EXPECT_EQ(SFTPObjectTag("TTunnelList"), "TUNNELLIST");
  // A name with the pattern of a dump but another device's prefix is foreign, even without the
  // extension; a name without the pattern is none at all.
  const struct
  {
    const char* Name;
    TSFTPFileKind Kind;
  } Cases[] = {
      {"notes.txt", fkNone},
      {"S123_config.bin", fkConfig},
      {"S123_config_2024-03-05_141502.bin", fkConfig},
      {"S123_object_users.bin", fkObject},
      {"S999_config.bin", fkForeign},
      {"x_object", fkForeign},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ClassifySFTPFileName(Case.Name, "S123"), Case.Kind) << Case.Name;
}

TEST(SFTPPaths, LongNamesShowTheTimeOfRecentFilesAndTheYearOfOldOnes)
{
  const TDateTime Now = EncodeDateTime(2024, 3, 20, 9, 0, 0, 0);
  EXPECT_EQ(SFTPLongName("S_config.bin", false, 1234, EncodeDateTime(2024, 3, 5, 14, 15, 2, 0), Now),
            "-rw-rw-rw-   1 user     group        1234 Mar  5 14:15 S_config.bin");
  // The year is padded to the five columns of "14:15", so the file names stay aligned.
  EXPECT_EQ(SFTPLongName("S_config.bin", false, 1234, EncodeDateTime(2023, 1, 5, 14, 15, 2, 0), Now),
            "-rw-rw-rw-   1 user     group        1234 Jan  5  2023 S_config.bin");
  EXPECT_EQ(SFTPLongName("USERS", true, 0, Now, Now),
            "drwxrwxrwx   1 user     group           0 Mar 20 09:00 USERS");
  // The limit is a whole day: midnight of 20 September counts as recent although Now is 09:00 on
  // 20 March. Six months before month 3 is month 9 of the year before.
  const struct
  {
    TDateTime Time;
    bool Recent;
  } Cases[] = {
      {EncodeDate(2023, 9, 20), true},  // six months back, to the day
      {EncodeDate(2023, 9, 19), false}, // a day more
      {EncodeDate(2025, 1, 1), true},   // the future counts as recent
      {EncodeDate(2023, 10, 1), true},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(IsRecentFileTime(Case.Time, Now), Case.Recent) << Case.Time;
  // In the second half of a year the limit stays in the same year.
  EXPECT_TRUE(IsRecentFileTime(EncodeDate(2024, 2, 10), EncodeDate(2024, 8, 10)));
  EXPECT_FALSE(IsRecentFileTime(EncodeDate(2024, 2, 9), EncodeDate(2024, 8, 10)));
}

} // namespace
} // namespace corvalin
