#include "appliance/routerlocalservices.h"
#include "appliance/sshclilocalservice.h"

#include "config/propertytable.h"
#include "foundation/ipaddress.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

class TRecordingListener : public ISSHCLIListenerControl
{
public:
  void FlushBindings() override { Calls.push_back("flush"); }
  bool AddListener(const std::string& Address, int32_t Port) override
  {
    Calls.push_back("bind " + Address + ":" + std::to_string(Port));
    return true;
  }
  void SetColorScheme(TSSHCLIColorSchemes Scheme) override
  {
    Calls.push_back("colours " + std::to_string(static_cast<int>(Scheme)));
  }
  void UpdateHostKey(const std::string& KeyText) override { Keys.push_back(KeyText); }
  std::vector<std::string> Calls;
  std::vector<std::string> Keys;
};

// One real key for the whole program: generating costs a few tenths of a second.
const std::string& RealKey()
{
  static const std::string Key = GenerateRSAHostKeyText();
  return Key;
}

TEST(SSHCLIHostKey, GeneratedKeyIsAnUnencryptedRSA2048PEM)
{
  const std::string& Key = RealKey();
  EXPECT_EQ(0u, Key.rfind("-----BEGIN PRIVATE KEY-----", 0));
  EXPECT_TRUE(IsUsableHostKeyText(Key));
  EXPECT_NE(Key, GenerateRSAHostKeyText(2048));
}

TEST(SSHCLIHostKey, UnusableTextsAreRefused)
{
  std::string Truncated = RealKey().substr(0, RealKey().size() / 2);
  std::string Huge = RealKey() + std::string(20000, '\n');
  for (const std::string& Bad :
       {std::string("garbage"), Truncated, Huge, GenerateRSAHostKeyText(1024),
        std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")})
    EXPECT_FALSE(IsUsableHostKeyText(Bad)) << Bad.substr(0, 40);
}

TEST(SSHCLILocalService, LoadGeneratesAKeyOnlyWhenNoneIsStored)
{
  TCaptureLog Captured;
  int Generated = 0;
  TSSHCLIRouterLocalService Service;
  Service.SetHostKeyGenerator(
      [&]
      {
        ++Generated;
        return RealKey();
      });
  Service.Loaded();
  EXPECT_EQ(1, Generated);
  EXPECT_EQ(RealKey(), Service.GetHostkey());
  EXPECT_TRUE(Captured.Contains("Generating new Hostkey for SSH CLI"));
  Service.Loaded();
  EXPECT_EQ(1, Generated);
  // The key text never reaches the log.
  for (const std::string& Line : Captured.Messages())
    EXPECT_EQ(std::string::npos, Line.find("PRIVATE KEY")) << Line;
}

TEST(SSHCLILocalService, HostkeyIsASecretAndABadTextKeepsTheOldKey)
{
  const TPropertyInfo* Info = TSSHCLIRouterLocalService::ClassProperties().Find("Hostkey");
  ASSERT_NE(nullptr, Info);
  EXPECT_TRUE(Info->IsSecret());
  TCaptureLog Captured;
  TRecordingListener Listener;
  TSSHCLIRouterLocalService Service;
  Service.SetListener(&Listener);
  Service.SetHostkey(RealKey());
  ASSERT_EQ(1u, Listener.Keys.size());
  Service.SetHostkey("not a key");
  EXPECT_EQ(RealKey(), Service.GetHostkey());
  EXPECT_EQ(1u, Listener.Keys.size());
  EXPECT_TRUE(Captured.Contains("SSH CLI host key refused"));
  EXPECT_FALSE(Captured.Contains("not a key"));
}

TEST(SSHCLILocalService, GenerateNewHostkeyReachesTheListener)
{
  TRecordingListener Listener;
  TSSHCLIRouterLocalService Service;
  Service.SetHostKeyGenerator([] { return RealKey(); });
  Service.SetListener(&Listener);
  Service.SetGenerateNewHostkey(false);
  EXPECT_TRUE(Listener.Keys.empty());
  Service.SetGenerateNewHostkey(true);
  ASSERT_EQ(1u, Listener.Keys.size());
  EXPECT_EQ(RealKey(), Listener.Keys[0]);
  // A generator that fails keeps the old key.
  Service.SetHostKeyGenerator([] { return std::string(); });
  Service.SetGenerateNewHostkey(true);
  EXPECT_EQ(RealKey(), Service.GetHostkey());
}

TEST(SSHCLIRouterLocalService, ApplyRebindsPort22OfTheTunnelAddressOrStops)
{
  TCaptureLog Captured;
  TRecordingListener Listener;
  TSSHCLIRouterLocalService Service;
  std::string Address = "10.250.0.2";
  Service.SetAddressSource([&] { return Address; });
  Service.SetListener(&Listener);
  Service.SetColorScheme(csMono);
  Listener.Calls.clear();
  Service.SetApplySettings(true);
  EXPECT_EQ((std::vector<std::string>{"flush", "bind 10.250.0.2:22", "colours 2"}), Listener.Calls);
  EXPECT_TRUE(Captured.Contains("(Re)starting SSH CLI service"));
  // Without a tunnel address nothing is bound, never every address.
  for (const char* None : {"", "0.0.0.0"})
  {
    Address = None;
    Listener.Calls.clear();
    Service.SetApplySettings(true);
    EXPECT_EQ((std::vector<std::string>{"flush", "colours 2"}), Listener.Calls) << None;
  }
  Service.SetEnabled(false);
  Listener.Calls.clear();
  Service.SetApplySettings(false);
  EXPECT_EQ((std::vector<std::string>{"flush"}), Listener.Calls);
  EXPECT_TRUE(Captured.Contains("Stopping SSH CLI service"));
}

TEST(SSHCLIRouterLocalService, DefaultAccessIsFromTheVPNOnly)
{
  TCaptureLog Captured;
  TSSHCLIRouterLocalService Service;
  Service.SetHostKeyGenerator([] { return RealKey(); });
  Service.Loaded();
  ASSERT_EQ(1, Service.GetACLs()->GetAllowACL()->Count());
  EXPECT_TRUE(
      Captured.Contains("[ACL] SSHCLI Allow ACL is empty - adding VPN Hub default policy for SSHCLI"));
  TIPv4orV6Address Peer{};
  ASSERT_TRUE(StrToAddress("192.168.1.10", Peer));
  EXPECT_TRUE(LocalServiceRules().IsAccessAllowed(6, 22, Peer, 0, false));
  EXPECT_FALSE(LocalServiceRules().IsAccessAllowed(6, 22, Peer, 0, true));
}

} // namespace
} // namespace corvalin::test

namespace corvalin::test
{
namespace
{

TEST(RouterLocalServices, StartServicesAppliesTheSSHCLIService)
{
  TCaptureLog Captured;
  TRecordingListener Listener;
  TRouterLocalServices Services;
  Services.GetSSHCLI()->SetAddressSource([] { return std::string("10.250.0.2"); });
  Services.GetSSHCLI()->SetListener(&Listener);
  Services.StartServices();
  EXPECT_EQ((std::vector<std::string>{"flush", "bind 10.250.0.2:22", "colours 0"}), Listener.Calls);
  EXPECT_TRUE(Captured.Contains("(Re)starting SSH CLI service"));
}

} // namespace
} // namespace corvalin::test
