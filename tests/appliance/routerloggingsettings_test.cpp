/*
 * Checks the settings for the router name, syslog, the remote service port, the time zone and the
 * reboot request, each together with the parts it has to keep in step. A fake iptables chain
 * changes as commands are run and can list itself, so the tests compare the resulting chain as
 * well as the number of runs. The settings receive their partners through a links structure at
 * construction, and the filter work begins with Start(). Refused input is tested by checking that
 * the earlier value is still in place everywhere it was passed on.
 */
#include "appliance/localserviceacls.h"
#include "appliance/routerloggingsettings.h"

#include "appliance/snmprouterlocalservice.h"
#include "config/deviceidentity.h"

#include "foundation/ipaddress.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// iptables over one INPUT chain: -I inserts at the top, -D removes the first
// equal rule and fails (exit 1) when there is none. Anything else succeeds.
class TFakeIptablesChain : public TFakeCommandRunner
{
public:
  // The base class records the command first, so refused and failing ones count as runs too. The
  // arguments are the program, the operation, the chain and then the rule, which is joined from
  // index 3. Any other program succeeds without touching the chain.
  int RunArgv(const std::vector<std::string>& Argv) override
  {
    TFakeCommandRunner::RunArgv(Argv);
    if (Argv.size() < 3 || Argv[0].find("iptables") == std::string::npos || Argv[2] != "INPUT")
      return ExitStatus(0);
    std::lock_guard G(FChainMutex);
    const std::string Rule = Join(Argv, 3);
    if (Argv[1] == "-I")
    {
      FChain.insert(FChain.begin(), Rule);
      return ExitStatus(0);
    }
    // A deletion that finds nothing fails, as with the real tool. That exit status is how a caller
    // who cannot list the chain learns that no copy is left.
    const auto Found = std::find(FChain.begin(), FChain.end(), Rule);
    if (Argv[1] != "-D" || Found == FChain.end())
      return ExitStatus(1);
    FChain.erase(Found);
    return ExitStatus(0);
  }
  // "-S INPUT" lists the chain as iptables does (with the words it adds);
  // fails while Listing is false.
  int RunArgvForOutput(const std::vector<std::string>& Argv, std::string& Output) override
  {
    TFakeCommandRunner::RunArgvForOutput(Argv, Output);
    std::lock_guard G(FChainMutex);
    if (!Listing || Argv.size() != 3 || Argv[1] != "-S" || Argv[2] != "INPUT")
      return ExitStatus(1);
    Output = "-P INPUT ACCEPT\n";
    for (std::string Rule : FChain)
    {
      // "-p tcp " is 7 characters long, so the words go in before "--dport" and give "-p tcp -m
      // tcp --dport". The settings have to recognise their own rule in this longer form.
      if (const size_t At = Rule.find("-p tcp --dport"); At != std::string::npos)
        Rule.insert(At + 7, "-m tcp ");
      if (Rule.ends_with("-j REJECT"))
        Rule += " --reject-with icmp-port-unreachable";
      Output += "-A INPUT " + Rule + "\n";
    }
    return ExitStatus(0);
  }
  int Count(const std::string& Rule) const
  {
    std::lock_guard G(FChainMutex);
    return int(std::count(FChain.begin(), FChain.end(), Rule));
  }
  void Set(std::vector<std::string> Rules)
  {
    std::lock_guard G(FChainMutex);
    FChain = std::move(Rules);
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> Chain() const
  {
    std::lock_guard G(FChainMutex);
    return FChain;
  }
  bool Listing = true;

private:
  static std::string Join(const std::vector<std::string>& Argv, size_t From)
  {
    std::string Text;
    for (size_t I = From; I < Argv.size(); ++I)
      Text += (Text.empty() ? "" : " ") + Argv[I];
    return Text;
  }
  // Held wherever FChain is read or changed; mutable so that the const readers can lock it.
  mutable std::mutex FChainMutex;
  std::vector<std::string> FChain;
};

// Must match the text that Join() makes from the inserted arguments, with single blanks and
// without the words that the listing adds.
const std::string RejectRule = "-p tcp --dport 20022 -j REJECT";

// Asks the service's own rules rather than the packet filter: protocol 6 is TCP, and the peer's
// address comes from a range reserved for documentation.
bool RemotePeerAllowed(const TLocalServiceRules& Rules, bool FromLAN)
{
  TIPv4orV6Address Peer{};
  StrToAddress("203.0.113.7", Peer);
  return Rules.IsAccessAllowed(6, 20022, Peer, -1, FromLAN);
}

TEST(RouterLoggingSettings, RouterNameReachesSyslogSNMPAndTheHook)
{
  TCaptureLog Log;
  TSNMPRouterLocalService SNMP;
  TRouterLoggingLinks Links;
  // Filled in before the settings are built, since the links are moved into them.
  Links.SNMP = &SNMP;
  TRouterLoggingSettings Settings(std::move(Links));
  std::vector<std::string> Hooked;
  Settings.SetRouterNameHook([&](const std::string& Name) { Hooked.push_back(Name); });

  Settings.SetRouterName("Branch Office 7");
  EXPECT_EQ(Settings.GetRouterName(), "Branch Office 7");
  EXPECT_EQ(Settings.SyslogSender().HostName(), "Branch_Office_7");
  EXPECT_EQ(SNMP.GetSystemName(), "Branch Office 7");
  // Setting the hook calls it at once with the present name, which is still empty, so a listener
  // does not have to wait for the first change.
  EXPECT_EQ(Hooked, (std::vector<std::string>{"", "Branch Office 7"}));
  EXPECT_FALSE(Log.Contains("illegal characters"));

  // Kept, but warned about.
  Settings.SetRouterName("gw<1>");
  EXPECT_EQ(Settings.GetRouterName(), "gw<1>");
  EXPECT_TRUE(Log.Contains("The router name gw<1> contains illegal characters."));

  // A line break would split the syslog line: refused, nothing changes.
  for (const std::string& Bad : {std::string("gw\nfake line"), std::string(257, 'a')})
  {
    Settings.SetRouterName(Bad);
    EXPECT_EQ(Settings.GetRouterName(), "gw<1>");
    EXPECT_EQ(Settings.SyslogSender().HostName(), "gw<1>");
    EXPECT_EQ(SNMP.GetSystemName(), "gw<1>");
  }

  // The longest name a router takes is one byte over an SNMP text: the agent
  // gets its head, cut before a character it would split, not the old name.
  const std::string Longest = std::string(254, 'n') + "\xC3\xA9";
  // 254 letters and a two-byte UTF-8 character make 256 bytes, the longest name taken; the 257
  // above were refused. A plain cut at 255 would keep half of the last character, so the agent
  // gets 254.
  Settings.SetRouterName(Longest);
  EXPECT_EQ(Settings.GetRouterName(), Longest);
  EXPECT_EQ(SNMP.GetSystemName(), std::string(254, 'n'));
  Settings.SetRouterName("gw<1>");

  // An empty function removes the hook. The next name is not heard, and the last entry stays the
  // "gw<1>" set just before.
  Settings.SetRouterNameHook({});
  Settings.SetRouterName("after");
  EXPECT_EQ(Hooked.back(), "gw<1>");

  // Without a name of its own the agent names the model, never nothing.
  Settings.SetRouterName("");
  EXPECT_EQ(Settings.GetRouterName(), "");
  EXPECT_EQ(SNMP.GetSystemName(), DeviceIdentity().ModelName);
  EXPECT_FALSE(SNMP.GetSystemName().empty());
}

TEST(RouterLoggingSettings, SyslogHostTakesAddressesOnly)
{
  struct TCase
  {
    std::string Text;
    std::string Expected; // the host afterwards, starting from 192.0.2.1
  };
  const TCase Cases[] = {
      {"10.1.2.3", "10.1.2.3"},          {"2001:db8::5", "2001:db8::5"}, {"", ""},
      {"loghost.example", "192.0.2.1"},  {"10.1.2", "192.0.2.1"},        {"10.1.2.3; reboot", "192.0.2.1"},
      {"2001:db8::5%eth0", "192.0.2.1"},
  };
  for (const TCase& Case : Cases)
  {
    TRouterLoggingSettings Settings;
    Settings.SetSyslogHost("192.0.2.1");
    Settings.SetSyslogHost(Case.Text);
    EXPECT_EQ(Settings.GetSyslogHost(), Case.Expected) << Case.Text;
    EXPECT_EQ(Settings.SyslogSender().Server(), Case.Expected) << Case.Text;
  }
}

TEST(RouterLoggingSettings, SyslogFormatAndLevelAreStored)
{
  TRouterLoggingSettings Settings;
  EXPECT_EQ(Settings.GetSyslogLevel(), lsNotice);
  Settings.SetSyslogRFC3164(true);
  EXPECT_TRUE(Settings.SyslogSender().RFC3164());
  Settings.SetSyslogLevel(lsDebug);
  EXPECT_EQ(Settings.GetSyslogLevel(), lsDebug);
  // The cast makes a number that is no severity; the setter drops it and keeps the level stored
  // before.
  Settings.SetSyslogLevel(static_cast<TLogSeverity>(9));
  EXPECT_EQ(Settings.GetSyslogLevel(), lsDebug);
}

TEST(RouterLoggingSettings, RemoteServiceKeepsExactlyOneRejectRuleWhenClosed)
{
  TCaptureLog Log;
  TFakeIptablesChain Chain;
  TLocalServiceRules Rules;
  // Each object made here works on the same rules and the same chain, which lets the second one
  // play the restarted daemon.
  auto Make = [&]
  {
    TRouterLoggingLinks Links;
    Links.PacketFilter = true;
    Links.ServiceRules = &Rules;
    return std::make_unique<TRouterLoggingSettings>(std::move(Links));
  };
  auto Settings = Make();
  EXPECT_TRUE(Chain.ArgvCommands().empty()) << "nothing runs before the start";
  Settings->Start();
  EXPECT_EQ(Chain.Count(RejectRule), 1);
  EXPECT_TRUE(Rules.IsRegistered(6, 20022));
  // The port is closed twice, by the packet filter and by the service's own rules, and both must
  // follow the setting. While it is closed, a peer that comes in from the LAN is refused too.
  EXPECT_FALSE(RemotePeerAllowed(Rules, true));

  Settings->SetAllowRemoteService(true);
  EXPECT_EQ(Chain.Count(RejectRule), 0);
  EXPECT_TRUE(RemotePeerAllowed(Rules, true));
  EXPECT_TRUE(RemotePeerAllowed(Rules, false));
  EXPECT_TRUE(Log.Contains("Remote service connections from Corvalin support staff are enabled"));

  Settings->SetAllowRemoteService(false);
  EXPECT_EQ(Chain.Count(RejectRule), 1);
  EXPECT_FALSE(RemotePeerAllowed(Rules, true));

  // The same value again runs nothing.
  const size_t Commands = Chain.ArgvCommands().size();
  Settings->SetAllowRemoteService(false);
  EXPECT_EQ(Chain.ArgvCommands().size(), Commands);

  // A restart of the daemon does not pile up rules.
  Settings = Make();
  Settings->Start();
  EXPECT_EQ(Chain.Count(RejectRule), 1);
}

TEST(RouterLoggingSettings, TheChainIsReadOnceAndWhatIsRightIsLeftAlone)
{
  // The first matching rule decides, so a reject rule below this one would not reach peers on
  // eth0. That is why one case moves it to the head.
  const std::string LANAccept = "-i eth0 -p tcp --dport 20022 -j ACCEPT";
  const std::string Accept = "-p tcp --dport 20022 -j ACCEPT";
  // Another port's rule, which must survive each cleaning in its place.
  const std::string Other = "-p tcp --dport 22 -j REJECT";
  struct TCase
  {
    const char* Name;
    bool Allow;
    bool Listing;
    std::vector<std::string> Before;
    std::vector<std::string> After;
    size_t Runs; // of iptables, the listing included
  };
  // The runs can be counted through. In the case with copies, one listing, four deletions (the
  // open rule and three rejects) and one insert make 6. In the case below the LAN's rule, one
  // listing, one deletion and one insert make 3. A listing that fails counts as well.
  const TCase Cases[] = {
      {"fresh and closed: the listing and one insert", false, true, {}, {RejectRule}, 2},
      {"in place: the listing only", false, true, {RejectRule, LANAccept}, {RejectRule, LANAccept}, 1},
      {"below the LAN's rule: moved to the head",
       false,
       true,
       {LANAccept, RejectRule},
       {RejectRule, LANAccept},
       3},
      {"copies and an open rule: one left",
       false,
       true,
       {Accept, RejectRule, Other, RejectRule, RejectRule},
       {RejectRule, Other},
       6},
      {"open: the port's rules go, the others stay",
       true,
       true,
       {RejectRule, LANAccept, Accept},
       {LANAccept},
       3},
      {"open and nothing there: the listing only", true, true, {LANAccept}, {LANAccept}, 1},
      {"no listing: every copy deleted blindly",
       false,
       false,
       {RejectRule, RejectRule, Accept},
       {RejectRule},
       6},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TFakeIptablesChain Chain;
    Chain.Listing = Case.Listing;
    Chain.Set(Case.Before);
    TRouterLoggingLinks Links;
    Links.PacketFilter = true;
    TRouterLoggingSettings Settings(std::move(Links));
    if (Case.Allow)
    {
      // The setting has to be open before the start. The chain is then put back and the record
      // cleared, so that only the commands of Start() are compared.
      Settings.SetAllowRemoteService(true);
      Chain.Set(Case.Before);
      Chain.ClearCommands();
      Settings.Start();
    }
    else
      Settings.Start();
    EXPECT_EQ(Chain.Chain(), Case.After);
    EXPECT_EQ(Chain.ArgvCommands().size(), Case.Runs);
  }
}

class TTimeZoneTest : public ::testing::Test
{
protected:
  TTimeZoneTest()
  {
    Folder.WriteFile("zoneinfo/Europe/Berlin");
    Folder.WriteFile("zoneinfo/America/New_York");
    Folder.WriteFile("zoneinfo/UTC");
    // The slash at the end is needed, because the zone's name is appended directly to this text.
    Paths.ZoneDirectory = Folder.File("zoneinfo") + "/";
    Paths.LocalTimeLink = Folder.File("localtime");
    Paths.Apply = true;
  }
  TTempFolder Folder;
  TTimeZonePaths Paths;
  TFakeCommandRunner Runner;
  TCaptureLog Log;
};

TEST_F(TTimeZoneTest, AValidChoiceIsLinkedThroughARenameAndLogged)
{
  TTimeZoneEnumeration Zone(nullptr, Paths);
  EXPECT_EQ(Zone.GetAsText(), "Europe/Berlin");
  EXPECT_TRUE(Runner.ArgvCommands().empty()) << "the start value is not applied";

  Zone.SetText("America/New_York");
  const std::string Target = Paths.ZoneDirectory + "America/New_York";
  // The link is first made under another name and then renamed over the old one. A rename replaces
  // its target in one step, so there is no moment without a time zone link. The options -n and -T
  // keep both commands from following an existing link into a directory.
  const std::vector<std::vector<std::string>> Expected = {
      {"ln", "-sfn", Target, Paths.LocalTimeLink + ".new"},
      {"mv", "-Tf", Paths.LocalTimeLink + ".new", Paths.LocalTimeLink}};
  EXPECT_EQ(Runner.ArgvCommands(), Expected);
  EXPECT_TRUE(
      Log.Contains("Timezone got changed to America/New_York, will become effective on next router reboot"));
}

TEST_F(TTimeZoneTest, FailuresAndUnknownNamesChangeNothing)
{
  struct TCase
  {
    const char* Name;
    int Status;
    const char* Text;
    size_t Commands;
    bool ErrorLine;
  };
  // A failed first command must stop the change, so the count is 1 and the rename never runs.
  // Names that are not in the zone folder are dropped before any command, without an error line.
  const TCase Cases[] = {
      {"link command fails", TFakeCommandRunner::ExitStatus(1), "UTC", 1, true},
      {"command cannot start", -1, "UTC", 1, true},
      {"unknown zone", 0, "Mars/Olympus_Mons", 0, false},
      {"path out of the database", 0, "../../etc/passwd", 0, false},
      {"shell text", 0, "UTC; reboot", 0, false},
  };
  for (const TCase& Case : Cases)
  {
    Runner.SetStatus(Case.Status);
    TTimeZoneEnumeration Zone(nullptr, Paths);
    // The runner is shared by the rows and keeps its record, so the commands are counted as a
    // difference.
    const size_t Before = Runner.ArgvCommands().size();
    Log.Clear();
    Zone.SetText(Case.Text);
    EXPECT_EQ(Runner.ArgvCommands().size() - Before, Case.Commands) << Case.Name;
    EXPECT_EQ(Log.Contains(std::string("Error changing timezone to ") + Case.Text), Case.ErrorLine)
        << Case.Name;
    EXPECT_FALSE(Log.Contains("Timezone got changed")) << Case.Name;
    if (!Case.Commands)
    {
      EXPECT_EQ(Zone.GetAsText(), "Europe/Berlin") << Case.Name;
    }
  }
}

TEST_F(TTimeZoneTest, AZoneThatIsLinkedAlreadyRunsNothing)
{
  // The link's target is spelled as the settings would write it, folder plus name, so the choice
  // is found to be in place already and neither a command nor a log line follows.
  ASSERT_EQ(symlink((Paths.ZoneDirectory + "UTC").c_str(), Paths.LocalTimeLink.c_str()), 0);
  TTimeZoneEnumeration Zone(nullptr, Paths);
  Zone.SetText("UTC");
  EXPECT_TRUE(Runner.ArgvCommands().empty());
  EXPECT_TRUE(Log.Messages().empty());
}

TEST(RouterLoggingSettings, RebootOnlyOnTrue)
{
  TCaptureLog Log;
  int Reboots = 0;
  TRouterLoggingLinks Links;
  Links.Reboot = [&] { ++Reboots; };
  TRouterLoggingSettings Settings(std::move(Links));
  Settings.SetReboot(false);
  EXPECT_EQ(Reboots, 0);
  EXPECT_TRUE(Log.Messages().empty());
  Settings.SetReboot(true);
  EXPECT_EQ(Reboots, 1);
  EXPECT_TRUE(Log.Contains("A system reboot has been requested. The system is now rebooting."));
  // The property is a request and not a state: it reads false even after true was written.
  EXPECT_FALSE(Settings.GetReboot());
}

} // namespace
} // namespace corvalin::test
