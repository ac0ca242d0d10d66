#include "cli/sshhostkeyfile.h"

#include "cli/sshconnection.h"
#include "config/atomicfilewrite.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace corvalin::test
{
namespace
{

mode_t FileMode(const std::string& Name)
{
  struct stat Info
  {
  };
  ::stat(Name.c_str(), &Info);
  return Info.st_mode & 0777;
}

TEST(SSHHostKeyFile, GeneratedOnceStoredForRootOnlyAndKept)
{
  TTempFolder Folder;
  const std::string Name = (Folder.Path() / SSHHostKeyFileName).string();
  const std::string First = LoadOrCreateSSHHostKey(Name);
  ASSERT_TRUE(SSHHostKeyLoads(First));
  EXPECT_EQ(FileMode(Name), 0600u);
  EXPECT_EQ(LoadOrCreateSSHHostKey(Name), First);

  // Each device makes its own.
  TTempFolder Other;
  EXPECT_NE(LoadOrCreateSSHHostKey((Other.Path() / SSHHostKeyFileName).string()), First);

  // Opened up by hand: restricted again.
  ::chmod(Name.c_str(), 0644);
  EXPECT_EQ(LoadOrCreateSSHHostKey(Name), First);
  EXPECT_EQ(FileMode(Name), 0600u);
}

TEST(SSHHostKeyFile, UnusableKeyIsReplaced)
{
  TTempFolder Folder;
  const std::string Name = (Folder.Path() / SSHHostKeyFileName).string();
  std::string Error;
  ASSERT_TRUE(WriteFileInPlace(Name, "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n", Error));
  const std::string Key = LoadOrCreateSSHHostKey(Name);
  EXPECT_TRUE(SSHHostKeyLoads(Key));
  EXPECT_EQ(ReadWholeFile(Name), Key);
}

TEST(SSHPublicKey, StoredTextsAreReadByTheirBlob)
{
  const std::string Key = GenerateSSHHostKeyText();
  const std::string Public = SSHPublicKeyOfHostKey(Key);
  ASSERT_EQ(Public.rfind("ssh-ed25519 ", 0), 0u);
  TSSHPublicKey Parsed;
  ASSERT_TRUE(TSSHPublicKey::FromText(Public + " me@host", Parsed));
  EXPECT_EQ(Parsed.Type(), "ssh-ed25519");
  EXPECT_EQ(TSSHPublicKey::AllFromText("# comment\n\n" + Public + "\r\nssh-rsa AAAA\n").size(), 1u);
  // The type must be the blob's own.
  EXPECT_FALSE(TSSHPublicKey::FromText("ssh-rsa" + Public.substr(11), Parsed));
  EXPECT_FALSE(TSSHPublicKey::FromText("ssh-ed25519 !!!", Parsed));
  EXPECT_FALSE(TSSHPublicKey::FromText("", Parsed));
}

} // namespace
} // namespace corvalin::test
