/*
 * Checks the time service by what it leaves behind: the ntpd.conf it writes, the init script
 * command it runs and the lines it logs. A test fills the server and pool lists, sets the tunnel
 * address and applies the settings, then reads the file back from a temporary folder. Commands go
 * to a fake runner. Further tests cover the default pool that appears on loading, the recheck once
 * the tunnel gets its address, and which lines the lists accept.
 */
#include "appliance/ntprouterlocalservice.h"

#include "tests/appliance/settingsxml.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// The service with a file and a tunnel address of its own, so that cases do not affect each other.
struct TNTPFixture
{
  TTempFolder Dir;
  // The fixture does not create the etc folder, so writing the file has to. Path stands before
  // Service because the service is built from it.
  std::string Path = Dir.Path().string() + "/etc/ntpd.conf";
  TNTPRouterLocalService Service{Path};
  std::string TunnelAddress = "10.20.0.1";

  TNTPFixture()
  {
    // The address is read through this at each call, so a test may change it between an apply and
    // a recheck. The lambda also ties the fixture to its place in memory; a copy would still ask
    // the original.
    Service.SetAddressSource([this] { return TunnelAddress; });
  }
  std::string File() const
  {
    // A missing file reads as an empty text, not as an error.
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }
};

TEST(NTPRouterLocalService, TheDefaultPoolOnlyWithoutServersAndPools)
{
  struct TCase
  {
    const char* What;
    std::vector<std::string> Servers;
    std::vector<std::string> Pools;
    std::vector<std::string> PoolsAfterLoad;
  };
  const TCase Cases[] = {
      {"neither", {}, {}, {"pool.ntp.org"}},
      {"a server", {"192.0.2.123"}, {}, {}},
      {"a pool", {}, {"de.pool.ntp.org"}, {"de.pool.ntp.org"}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.What);
    TNTPFixture Source;
    for (const std::string& Server : Case.Servers)
      Source.Service.GetServers()->Add(Server);
    for (const std::string& Pool : Case.Pools)
      Source.Service.GetServerPools()->Add(Pool);
    // The default appears in the object that loads, so the settings go through XML into a second
    // fixture. One server or one pool of the user's is enough to keep pool.ntp.org out.
    TNTPFixture Loaded;
    LoadSettingsXML(Loaded.Service, "NTP", SettingsToXML(Source.Service, "NTP"));
    EXPECT_EQ(Case.Servers, Loaded.Service.GetServers()->Lines());
    EXPECT_EQ(Case.PoolsAfterLoad, Loaded.Service.GetServerPools()->Lines());
  }
}

TEST(NTPRouterLocalService, TheFileListsServersThenPools)
{
  TFakeCommandRunner Runner;
  TNTPFixture F;
  F.Service.GetServers()->SetText("192.0.2.1\nntp1.example.net\n2001:db8::123\n");
  F.Service.GetServerPools()->SetText("0.pool.ntp.org\n1.pool.ntp.org\n");
  F.Service.SetApplySettings(true);
  EXPECT_EQ(
      "server 192.0.2.1\nserver ntp1.example.net\nserver 2001:db8::123\nservers 0.pool.ntp.org\nservers "
      "1.pool.ntp.org\n",
      F.File());
  struct stat Info;
  ASSERT_EQ(0, stat(F.Path.c_str(), &Info));
  // The mask keeps the special bits along with the permissions, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(0600u, Info.st_mode & 07777);
}

TEST(NTPRouterLocalService, ServingTimeListensOnTheTunnelAddressOnly)
{
  struct TCase
  {
    bool RunAsServer;
    std::string Address;
    std::string FirstLine;
    bool Waiting;
  };
  const TCase Cases[] = {
      {true, "10.20.0.1", "listen on 10.20.0.1\n", false},
      {true, "0.0.0.0", "server 192.0.2.1\n", true},
      {true, "", "server 192.0.2.1\n", true},
      {false, "10.20.0.1", "server 192.0.2.1\n", false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Address + (Case.RunAsServer ? " serving" : " not serving"));
    TFakeCommandRunner Runner;
    TNTPFixture F;
    F.TunnelAddress = Case.Address;
    F.Service.GetServers()->Add("192.0.2.1");
    F.Service.SetRunAsServer(Case.RunAsServer);
    F.Service.SetApplySettings(true);
    // The listen line would come first, so a file that starts with the server line has none.
    EXPECT_EQ(Case.FirstLine, F.File().substr(0, Case.FirstLine.size()));
    EXPECT_EQ(std::string::npos, F.File().find("0.0.0.0"));
    EXPECT_EQ(Case.Waiting, F.Service.WaitingForTunnelAddress());
    // The address did not change: nothing to apply again.
    EXPECT_FALSE(F.Service.RecheckTunnelAddress());
  }

  TFakeCommandRunner Runner;
  TNTPFixture F;
  // Now the address arrives after the apply. The first recheck finds nothing new, the one after
  // the change applies, and the last has nothing left to do.
  F.TunnelAddress = "0.0.0.0";
  F.Service.SetRunAsServer(true);
  F.Service.SetApplySettings(true);
  EXPECT_FALSE(F.Service.RecheckTunnelAddress());
  F.TunnelAddress = "10.20.0.1";
  EXPECT_TRUE(F.Service.RecheckTunnelAddress());
  // No server or pool line follows, because the default pool is added on loading and nothing was
  // loaded here.
  EXPECT_EQ("listen on 10.20.0.1\n", F.File());
  EXPECT_FALSE(F.Service.WaitingForTunnelAddress());
  EXPECT_FALSE(F.Service.RecheckTunnelAddress());
  // One restart comes from the apply and one from the successful recheck; the other two rechecks
  // run nothing.
  EXPECT_EQ(2u, Runner.ShellCommands().size());
}

TEST(NTPRouterLocalService, ApplyRestartsOrStopsThroughTheInitScript)
{
  struct TCase
  {
    bool Enabled;
    std::string Command;
    std::string Line;
  };
  const TCase Cases[] = {
      {true, "INTERFACE=tun0 /etc/init.d/rc.ntpd restart", "(Re)starting NTP service"},
      {false, "/etc/init.d/rc.ntpd stop", "Stopping NTP service"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Line);
    TCaptureLog Captured;
    TFakeCommandRunner Runner;
    TNTPFixture F;
    F.Service.GetServerPools()->Add("pool.ntp.org");
    F.Service.SetEnabled(Case.Enabled);
    F.Service.SetApplySettings(true);
    // Exactly one command and one log line per apply, whether the service is started or stopped.
    // The file is written in both cases, so it is up to date even while the service is off.
    EXPECT_EQ(std::vector<std::string>{Case.Command}, Runner.ShellCommands());
    EXPECT_EQ(std::vector<std::string>{Case.Line}, Captured.Messages());
    EXPECT_EQ("servers pool.ntp.org\n", F.File());
  }
}

TEST(NTPRouterLocalService, ServersAndPoolsTakeOnlyHostNamesAndAddresses)
{
  struct TCase
  {
    std::string Line;
    bool Taken;
  };
  // A line that is taken ends up in the file behind a keyword, so spaces, quotes, semicolons,
  // braces and carriage returns must not get in. The last case is one character longer than the
  // 253 a host name may have.
  const TCase Cases[] = {
      {"ntp.example.net", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"ntp.example.net\"", false},
      {"a b", false},
      {"x;y", false},
      {"{", false},
      {"ntp\rhost", false},
      {"listen on *", false},
      {std::string(254, 'a'), false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Line);
    TCaptureLog Captured;
    TNTPFixture F;
    // Add returns the index of the new line or -1 when it refuses. The lists are new in each pass,
    // so an accepted line gets index 0.
    EXPECT_EQ(Case.Taken ? 0 : -1, F.Service.GetServers()->Add(Case.Line));
    EXPECT_EQ(Case.Taken ? 0 : -1, F.Service.GetServerPools()->Add(Case.Line));
  }
  TCaptureLog Captured;
  TNTPFixture F;
  // Distinct valid names, so it is the limit and not their content that stops the list from
  // growing to 70.
  for (int I = 0; I < 70; ++I)
    F.Service.GetServerPools()->Add(std::to_string(I) + ".pool.ntp.org");
  EXPECT_EQ(TNTPRouterLocalService::MaxEntries, F.Service.GetServerPools()->GetCount());
}

} // namespace
} // namespace corvalin::test
