#include "cli/sshclilistenercontrol.h"

#include "appliance/sshclilocalservice.h"
#include "cli/sshconnection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace corvalin::test
{
namespace
{

// What ssh-keygen -l prints for the key's public half ("SHA256:..."), or
// empty when the tool is missing.
std::string KeygenFingerprint(const std::string& PublicLine)
{
  char Name[] = "/tmp/corvalin-hostkey-XXXXXX";
  const int Descriptor = ::mkstemp(Name);
  if (Descriptor < 0)
    return {};
  FILE* File = ::fdopen(Descriptor, "w");
  std::fputs((PublicLine + "\n").c_str(), File);
  std::fclose(File);
  std::string Output;
  if (FILE* Pipe = ::popen(("ssh-keygen -l -f " + std::string(Name) + " 2>/dev/null").c_str(), "r"))
  {
    char Buffer[512];
    while (std::fgets(Buffer, sizeof(Buffer), Pipe))
      Output += Buffer;
    ::pclose(Pipe);
  }
  std::remove(Name);
  const size_t Start = Output.find("SHA256:");
  return Start == std::string::npos ? std::string() : Output.substr(Start, Output.find(' ', Start) - Start);
}

TEST(SSHCLIHostKeyOfTheSettings, LoadsInTheServerAndHasTheKeygenFingerprint)
{
  const std::string Key = GenerateRSAHostKeyText();
  ASSERT_TRUE(SSHHostKeyLoads(Key));
  const std::string Public = SSHPublicKeyOfHostKey(Key);
  EXPECT_EQ(0u, Public.rfind("ssh-rsa ", 0));
  const std::string Fingerprint = SSHHostKeyFingerprint(Key);
  EXPECT_EQ(0u, Fingerprint.rfind("SHA256:", 0));
  const std::string Keygen = KeygenFingerprint(Public);
  if (Keygen.empty())
    GTEST_SKIP() << "ssh-keygen missing";
  EXPECT_EQ(Keygen, Fingerprint);
  EXPECT_EQ("", SSHHostKeyFingerprint("garbage"));
}

} // namespace
} // namespace corvalin::test
