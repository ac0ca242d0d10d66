/*
 * Tests how the program's directories are derived from the executable's path, replaced for the
 * whole process, created on disk and deleted. The first tests work mostly on path text; those of
 * DirectoryTreeTest use real files below a temporary folder. Tests that call SetProgramPaths save
 * ProgramPaths() before and set it back afterwards, because the paths are shared by the tests of
 * one process.
 */
#include "foundation/programpaths.h"
#include "tests/support/tempfolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalin
{
namespace
{

namespace fs = std::filesystem;

// The base directory is the parent of the program directory, after "." and ".." are resolved:
// /opt/app/bin/../bin/./daemon gives /opt/app/. The root has no parent, so for /daemon both are
// "/".
TEST(ProgramPaths, FollowTheExecutablesLocation)
{
  const struct
  {
    const char* Executable;
    const char* Program;
    const char* Base;
  } Cases[] = {
      {"/opt/app/bin/daemon", "/opt/app/bin/", "/opt/app/"},
      {"/opt/app/bin/../bin/./daemon", "/opt/app/bin/", "/opt/app/"},
      {"/usr/sbin/corvalind", "/usr/sbin/", "/usr/"},
      {"/bin/daemon", "/bin/", "/"},
      {"/daemon", "/", "/"},
  };
  for (const auto& C : Cases)
  {
    SCOPED_TRACE(C.Executable);
    const TProgramPaths P = ComputeProgramPaths(C.Executable);
    EXPECT_EQ(P.ProgramDirectory, C.Program);
    EXPECT_EQ(P.BaseDirectory, C.Base);
    EXPECT_EQ(P.WebDirectory, std::string(C.Base) + "webspace/");
    EXPECT_EQ(P.WanFirmwareDirectory, std::string(C.Base) + "wanfirmware/");
    // Unlike its neighbours this path has no trailing slash, so code that appends a file name must
    // add one.
    EXPECT_EQ(P.WwanImagesCacheDirectory, std::string(C.Base) + "wwanimagescache");
    EXPECT_EQ(P.LogDirectory, "/tmp/");
    EXPECT_EQ(P.DatabaseDirectory, "/tmp/");
    EXPECT_EQ(P.ConfigDirectory, "/etc/");
    EXPECT_EQ(P.LogFilePath, "/tmp/Corvalin_log");
    const std::array<std::string, 4> ConfigFiles = {"/etc/config-ng", "/etc/config-ng.xml",
                                                    "/etc/config-ng.bin", "/etc/config.xml"};
    EXPECT_EQ(P.ConfigFileNames, ConfigFiles);
  }
}

TEST(ProgramPaths, ExecutableWithoutDirectoryLiesInTheCurrentDirectory)
{
  const std::string Current = fs::current_path().string();
  const TProgramPaths P = ComputeProgramPaths("daemon");
  // The root already ends in a slash; adding another would give "//".
  EXPECT_EQ(P.ProgramDirectory, Current == "/" ? "/" : Current + "/");
}

TEST(ProgramPaths, DirectoriesCanBeRedirected)
{
  // The optional arguments are the log, database and configuration directories, in this order. A
  // missing trailing slash is added, an existing one is not doubled, and the web directory still
  // follows the executable.
  const TProgramPaths P =
      ComputeProgramPaths("/opt/app/bin/daemon", "/sandbox/log", "/sandbox/db/", "/sandbox/etc");
  EXPECT_EQ(P.LogDirectory, "/sandbox/log/");
  EXPECT_EQ(P.LogFilePath, "/sandbox/log/Corvalin_log");
  EXPECT_EQ(P.DatabaseDirectory, "/sandbox/db/");
  EXPECT_EQ(P.ConfigDirectory, "/sandbox/etc/");
  EXPECT_EQ(P.ConfigFileNames[2], "/sandbox/etc/config-ng.bin");
  EXPECT_EQ(P.WebDirectory, "/opt/app/webspace/");
}

TEST(ProgramPaths, ProcessWideValuesComeFromTheRunningExecutableAndCanBeReplaced)
{
  const std::string Executable = CurrentExecutablePath();
  ASSERT_FALSE(Executable.empty());
  EXPECT_EQ(ProgramDirectory(), fs::path(Executable).parent_path().string() + "/");
  // Holds only while no earlier test has left replaced paths behind.
  EXPECT_EQ(LogFilePath(), "/tmp/Corvalin_log");

  const TProgramPaths Saved = ProgramPaths();
  SetProgramPaths(ComputeProgramPaths("/opt/app/bin/daemon", "/sandbox/log/"));
  EXPECT_EQ(BaseDirectory(), "/opt/app/");
  EXPECT_EQ(LogFilePath(), "/sandbox/log/Corvalin_log");
  SetProgramPaths(Saved);
  EXPECT_EQ(ProgramDirectory(), Saved.ProgramDirectory);
}

TEST(ProgramPaths, TempDirectoryEndsInSlash)
{
  EXPECT_EQ(GetTempDirectory(), "/tmp/");
}

class DirectoryTreeTest : public ::testing::Test
{
protected:
  // The parent directory must exist, as ofstream does not create it. The temporary stream is
  // closed at the end of the statement, so the file is complete on return.
  void File(const fs::path& Path) { std::ofstream(Path) << "x"; }

  TTempFolder FScratch{"programpaths_test"};
  // Refers into FScratch and so must be declared after it.
  const fs::path& FRoot = FScratch.Path();
};

TEST_F(DirectoryTreeTest, CreatesProgramDirectoriesWithExplicitMode)
{
  const TProgramPaths Saved = ProgramPaths();
  const std::string Base = FRoot.string();
  SetProgramPaths(
      ComputeProgramPaths(Base + "/app/bin/daemon", Base + "/a/log", Base + "/b/c/db", Base + "/etc"));
  // With the mask cleared, the modes seen below are those the code asked for; a usual mask of 022
  // would turn a careless 0777 into 0755 and hide it.
  const mode_t OldMask = umask(0);
  const bool Created = CreateProgramDirectories();
  umask(OldMask);
  // Mask and paths are restored before the first check, since a failing ASSERT leaves the test at
  // once.
  SetProgramPaths(Saved);

  EXPECT_TRUE(Created);
  for (const char* Dir : {"/a/log", "/b/c/db", "/etc", "/app/webspace"})
  {
    struct stat Info;
    ASSERT_EQ(stat((Base + Dir).c_str(), &Info), 0) << Dir;
    EXPECT_TRUE(S_ISDIR(Info.st_mode)) << Dir;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    EXPECT_EQ(Info.st_mode & 07777, 0755u) << Dir;
  }
  EXPECT_FALSE(fs::exists(FRoot / "app/bin")); // the program directory itself is not made
}

TEST_F(DirectoryTreeTest, CreatingFailsWhereAFileBlocksThePath)
{
  const TProgramPaths Saved = ProgramPaths();
  // A plain file in the middle of the path blocks creation even for root, which missing
  // permissions would not.
  File(FRoot / "blocker");
  SetProgramPaths(ComputeProgramPaths(FRoot.string() + "/bin/daemon", FRoot.string() + "/blocker/log"));
  EXPECT_FALSE(CreateProgramDirectories());
  SetProgramPaths(Saved);
}

TEST_F(DirectoryTreeTest, DeletesATreeWithEverythingInIt)
{
  const fs::path Tree = FRoot / "tree";
  fs::create_directories(Tree / "a/b/c");
  fs::create_directories(Tree / "empty");
  File(Tree / "top");
  File(Tree / "a/middle");
  File(Tree / "a/b/c/deep");
  // A directory can be removed only when empty, so overlooking a hidden entry would leave the tree
  // standing.
  File(Tree / ".hidden");
  EXPECT_TRUE(DeleteDirectoryTree(Tree.string() + "/"));
  EXPECT_FALSE(fs::exists(Tree));
  EXPECT_TRUE(fs::exists(FRoot));
}

TEST_F(DirectoryTreeTest, LinksAreRemovedNotFollowed)
{
  const fs::path Outside = FRoot / "outside";
  fs::create_directories(Outside);
  File(Outside / "precious");
  const fs::path Tree = FRoot / "tree";
  fs::create_directories(Tree);
  // Following this link would delete the file outside the tree; removing the link itself leaves
  // its target alone.
  fs::create_directory_symlink(Outside, Tree / "linkdir");
  fs::create_symlink(Outside / "precious", Tree / "linkfile");

  EXPECT_TRUE(DeleteDirectoryTree(Tree.string()));
  EXPECT_FALSE(fs::exists(Tree));
  EXPECT_TRUE(fs::exists(Outside / "precious"));

  // A link given as the tree itself is not entered either.
  fs::create_directory_symlink(Outside, FRoot / "alias");
  EXPECT_FALSE(DeleteDirectoryTree((FRoot / "alias").string()));
  EXPECT_TRUE(fs::exists(Outside / "precious"));
}

TEST_F(DirectoryTreeTest, MissingDirectoryOrPlainFileGivesFalse)
{
  EXPECT_FALSE(DeleteDirectoryTree((FRoot / "missing").string()));
  File(FRoot / "plain");
  // A plain file is refused and stays: the function is not a general delete.
  EXPECT_FALSE(DeleteDirectoryTree((FRoot / "plain").string()));
  EXPECT_TRUE(fs::exists(FRoot / "plain"));
  EXPECT_FALSE(DeleteDirectoryTree(""));
}

TEST_F(DirectoryTreeTest, ExistenceFollowsLinksAndTellsDirectoriesApart)
{
  fs::create_directories(FRoot / "dir");
  File(FRoot / "plain");
  fs::create_directory_symlink(FRoot / "dir", FRoot / "dirlink");
  fs::create_symlink(FRoot / "gone", FRoot / "dangling");
  // File is the result expected of FileExists, which is true for directories too. A link counts as
  // what it points to, so the dangling one does not exist for either function.
  struct TCase
  {
    const char* Name;
    bool File;
    bool Directory;
  };
  for (const TCase& Case :
       {TCase{"dir", true, true}, TCase{"plain", true, false}, TCase{"dirlink", true, true},
        TCase{"dangling", false, false}, TCase{"missing", false, false}})
  {
    const std::string Path = (FRoot / Case.Name).string();
    EXPECT_EQ(FileExists(Path), Case.File) << Case.Name;
    EXPECT_EQ(DirectoryExists(Path), Case.Directory) << Case.Name;
  }
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(ProgramPaths, TrailingSlashIsAddedOnce)
{
  EXPECT_EQ(WithTrailingSlash("/var/log"), "/var/log/");
  EXPECT_EQ(WithTrailingSlash("/var/log/"), "/var/log/");
  // An empty path becomes the root, so a caller for whom empty means "not set" has to check
  // before.
  EXPECT_EQ(WithTrailingSlash(""), "/");
}

} // namespace
} // namespace corvalin
