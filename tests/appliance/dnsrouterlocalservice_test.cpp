/*
 * Checks the files and shell commands through which the DNS service controls the pdnsd daemon and
 * its iptables throttle rules. Applying the settings writes the configuration, writes a host file
 * if there are records with addresses, brings the rules up to date and restarts or stops the
 * daemon. The tests compare whole files with the expected text below, while TRuleTable takes the
 * place of the shell and keeps a list of rules. Further tests cover what the nameserver list
 * accepts, the default access list, and the start of the DNS service together with NTP.
 */
#include "appliance/dnsrouterlocalservice.h"
#include "appliance/routerlocalservices.h"

#include "foundation/ipaddress.h"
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

// The iptables rules exist once: deleting a rule succeeds until it is gone.
class TRuleTable : public TFakeCommandRunner
{
public:
  // The base class gets each command first, so ShellCommands lists them all, including deletions
  // that fail. Other commands than iptables simply succeed.
  int RunShell(const std::string& Command) override
  {
    TFakeCommandRunner::RunShell(Command);
    const std::string Iptables = "/usr/sbin/iptables ";
    if (Command.rfind(Iptables, 0) != 0)
      return 0;
    // Skips the three characters of the option, such as "-A ", so that adding and deleting compare
    // the same rule text. The command must be at least that long, otherwise substr throws.
    const std::string Rule = Command.substr(Iptables.size() + 3);
    if (Command.compare(Iptables.size(), 3, "-A ") == 0)
    {
      Rules.push_back(Rule);
      return 0;
    }
    // Any option other than -A is treated as a deletion. As with iptables, one call removes a
    // single matching rule, so a rule present twice needs two calls, and a third one fails.
    for (auto It = Rules.begin(); It != Rules.end(); ++It)
      if (*It == Rule)
      {
        // Returning at once matters: erase invalidates the iterator, and a second copy of the rule
        // has to stay.
        Rules.erase(It);
        return 0;
      }
    return ExitStatus(1);
  }
  std::vector<std::string> Rules;
};

// The members are initialised in this order, and each needs the one before it: the paths lie in
// the temporary folder and the service takes the paths. The conf folder is not created here, so
// the service has to do that itself.
struct TDNSFixture
{
  TTempFolder Dir;
  TDNSProxyPaths Paths{Dir.Path().string() + "/conf/pdnsd.conf", Dir.Path().string() + "/conf/pdnsd.hosts"};
  TDNSRouterLocalService Service{Paths};

  TDNSFixture()
  {
    // Fixes the address that the router's own names get in the configuration, so the expected text
    // does not depend on the network of the machine running the tests.
    Service.SetAddressSource([] { return std::string("192.168.1.1"); });
  }
  void AddRecord(const std::string& Name, const std::string& Address)
  {
    // An empty address leaves the record without one, which is how the tests make a record that is
    // not finished yet.
    auto* Record = static_cast<TDNSRecord*>(Service.GetDNSRecords()->AddNewItem(Name, true));
    ASSERT_NE(nullptr, Record);
    if (!Address.empty())
      Record->SetIPAddress(Address);
  }
};

// A file that does not exist reads as an empty string, so tests that only ask whether something
// was written check that the result is not empty.
std::string ReadFile(const std::string& Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Stops just before the neg_rrs_pol line and the closing brace, because that value depends on the
// configuration type: auth with the root servers, on for the caching proxy.
const std::string GlobalUpToPolicy = R"(global {
        perm_cache=2048;
        cache_dir="/tmp";
        pid_file = /var/run/pdnsd.pid;
        run_as="pdnsd";
        interface="tun0";
        outside_interface="tun0";
        status_ctl = on;
        paranoid=on;
        query_port_start=10000;
        query_method=udp_tcp;   # pdnsd must be compiled with tcp
                                # query support for this to work.
        min_ttl=5m;        # Retain cached entries at least 5 minutes.
        max_ttl=120m;      # 120m.
        timeout=10;        # Global timeout option (10 seconds).
        proc_limit=100;
        procq_limit=300;
        par_queries=2;
        verbosity=0;
        randomize_recs=off;
        daemon=on;
)";

const std::string FixedRecords = R"(
rr {
        name = localhost;
        reverse = on;
        a = 127.0.0.1;
        owner = localhost;
        soa = localhost, root.localhost, 42, 86400, 900, 86400, 86400;
}

rr {
        name = router;
        reverse = off;
        a = 127.0.0.1;
        owner = localhost;
        soa = localhost, root.localhost, 42, 86400, 900, 86400, 86400;
}

rr {
        name = helmboard;
        a = 192.168.1.1;
        ttl = 120;
}
rr {
        name = captiveportal;
        a = 192.168.1.1;
        ttl = 120;
}
)";

// Appears only in the resolver configuration; the caching proxy has one block for each nameserver
// in its place.
const std::string RootServers = R"(# This section is meant for resolving from root servers.
server {
        label = "root-servers";
        root_server=on;
        ip =    198.41.0.4,
                170.247.170.2,
                192.33.4.12,
                199.7.91.13,
                192.203.230.10,
                192.5.5.241,
                192.112.36.4,
                198.97.190.53,
                192.36.148.17,
                192.58.128.30,
                193.0.14.129,
                199.7.83.42,
                202.12.27.33;
        timeout = 5;
        randomize_servers = on;
        uptest = none;
        interval = 30m;      # Test every half hour.
        ping_timeout = 300;  # 30 seconds.
        purge_cache = off;
        exclude = .localdomain;
        policy = included;
        preset = on;
}
)";

// The expected block for one nameserver. Only the ip line varies, and IPv4 and IPv6 addresses are
// written alike.
std::string NameserverBlock(const std::string& Address)
{
  return "server {\n        ip = " + Address + R"(;
        timeout = 5;
        uptest = none;
        interval = 10m;
        ping_timeout = 100;  # 10 seconds.
        purge_cache = off;
        randomize_servers = on;
        caching = on;
        proxy_only = on;
        exclude = .localdomain;
        policy = included;
        preset = on;
}
)";
}

// Points the daemon to the host file. It is expected last in the file, and only when at least one
// record has an address.
std::string SourceSection(const std::string& HostsPath)
{
  return "\nsource {\n        owner = helmboard;\n        file = \"" + HostsPath +
         "\";\n        ttl = 3600;\n}\n\n";
}

TEST(DNSRouterLocalService, ResolverFileHasTheRootServersAndNoNameservers)
{
  TRuleTable Runner;
  TDNSFixture F;
  F.Service.GetNameservers()->SetText("10.0.0.53\n10.0.0.54\n");
  // Makes sure both nameservers were really taken. Their absence from the file below then comes
  // from the configuration type and not from an empty list.
  ASSERT_EQ(2, F.Service.GetNameservers()->GetCount());
  F.Service.SetApplySettings(true);
  // The whole file is compared, so a change to any blank or comment in the generated text has to
  // be repeated in the constants above.
  EXPECT_EQ(GlobalUpToPolicy + "        neg_rrs_pol=auth;\n}\n\n" + RootServers + FixedRecords,
            ReadFile(F.Paths.Configuration));
  struct stat Info;
  ASSERT_EQ(0, stat(F.Paths.Configuration.c_str(), &Info));
  // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the file
  // type. Only the owner may read and write the file.
  EXPECT_EQ(0600u, Info.st_mode & 07777);
  // No record: no host file and no source section.
  EXPECT_NE(0, stat(F.Paths.Hosts.c_str(), &Info));
}

TEST(DNSRouterLocalService, CachingProxyFileListsTheNameserversAndReadsTheHostFile)
{
  TRuleTable Runner;
  TDNSFixture F;
  F.Service.SetConfigurationType(dtCachingProxy);
  F.Service.GetNameservers()->SetText("10.0.0.53\nfd00::53\n");
  F.AddRecord("printer", "192.168.1.20");
  // A record without an address must not reach the host file, where its line would have a name but
  // nothing to resolve it to.
  F.AddRecord("pending", "");
  F.AddRecord("nas", "fd00::20");
  F.Service.SetApplySettings(true);
  EXPECT_EQ(GlobalUpToPolicy + "        neg_rrs_pol=on;\n}\n\n" + NameserverBlock("10.0.0.53") +
                NameserverBlock("fd00::53") + FixedRecords + SourceSection(F.Paths.Hosts),
            ReadFile(F.Paths.Configuration));
  // Address, two tabs, name, in the order in which the records were added. The record in between
  // is left out without a gap.
  EXPECT_EQ("192.168.1.20\t\tprinter\nfd00::20\t\tnas\n", ReadFile(F.Paths.Hosts));
  struct stat Info;
  ASSERT_EQ(0, stat(F.Paths.Hosts.c_str(), &Info));
  EXPECT_EQ(0600u, Info.st_mode & 07777);
}

TEST(DNSRouterLocalService, ApplyKeepsExactlyTheTwoThrottleRulesWhileEnabled)
{
  const std::vector<std::string> BothRules = {TDNSRouterLocalService::RecordRule,
                                              TDNSRouterLocalService::DropRule};
  struct TCase
  {
    bool Enabled;
    std::vector<std::string> Rules;
    std::string Line;
    std::string Command;
  };
  // Both cases start from the same leftover rules. Enabled ends with one copy of each rule, the
  // recording one before the dropping one; disabled ends with none.
  const TCase Cases[] = {
      {true, BothRules, "(Re)starting DNS service", "/etc/init.d/rc.pdnsd restart"},
      {false, {}, "Stopping DNS service", "/etc/init.d/rc.pdnsd stop"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Line);
    TCaptureLog Captured;
    TRuleTable Runner;
    TDNSFixture F;
    // Left behind twice by earlier runs.
    Runner.Rules = {TDNSRouterLocalService::RecordRule, TDNSRouterLocalService::DropRule,
                    TDNSRouterLocalService::RecordRule};
    F.Service.SetEnabled(Case.Enabled);
    // Applied twice on purpose: if a run added rules without first removing the old ones, the
    // second call would leave duplicates.
    F.Service.SetApplySettings(true);
    F.Service.SetApplySettings(true);
    EXPECT_EQ(Case.Rules, Runner.Rules);
    // The daemon command has to be the last one, after the work on the rules.
    EXPECT_EQ(Case.Command, Runner.ShellCommands().back());
    EXPECT_TRUE(Captured.Contains(Case.Line));
    // Written either way.
    EXPECT_FALSE(ReadFile(F.Paths.Configuration).empty());
  }
}

TEST(DNSRouterLocalService, AHostFileIsWrittenOnlyWithAnAddressedRecord)
{
  TRuleTable Runner;
  TDNSFixture F;
  F.AddRecord("printer", "192.168.1.20");
  F.Service.SetApplySettings(true);
  EXPECT_NE(std::string::npos, ReadFile(F.Paths.Configuration).find("source {"));

  // Leaves only a record without an address. The source section must disappear, while the host
  // file from the first run stays on disk with its old content.
  F.Service.GetDNSRecords()->DeleteItem("printer", true);
  F.AddRecord("pending", "");
  F.Service.SetApplySettings(true);
  EXPECT_EQ(std::string::npos, ReadFile(F.Paths.Configuration).find("source {"));
  // Not read any more, not rewritten either.
  EXPECT_EQ("192.168.1.20\t\tprinter\n", ReadFile(F.Paths.Hosts));
}

TEST(DNSRouterLocalService, WithoutAnAddressOnEth0TheOwnNamesAnswerNothingUseful)
{
  TRuleTable Runner;
  TDNSFixture F;
  F.Service.SetAddressSource([] { return std::string(); });
  // Asks for the text directly, so nothing is written and no daemon command is involved.
  const std::string Text = F.Service.ConfigurationText(false);
  EXPECT_NE(std::string::npos, Text.find("        name = helmboard;\n        a = 0.0.0.0;\n"));
  EXPECT_NE(std::string::npos, Text.find("        name = captiveportal;\n        a = 0.0.0.0;\n"));
}

TEST(DNSRouterLocalService, AFileThatCannotBeWrittenLeavesTheDaemonAlone)
{
  TCaptureLog Captured;
  TRuleTable Runner;
  TTempFolder Dir;
  // The folder is a plain file: nothing can be created below it.
  const std::string Blocker = Dir.Path().string() + "/conf";
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the service tries to use its name as a folder.
  std::ofstream(Blocker) << "x";
  TDNSRouterLocalService Service({Blocker + "/pdnsd.conf", Blocker + "/pdnsd.hosts"});
  EXPECT_FALSE(Service.WriteConfiguration());
  // After a failed write the daemon must be neither restarted nor stopped, so that it keeps
  // running with the configuration it already has. Other commands are not ruled out here.
  for (const std::string& Command : Runner.ShellCommands())
    EXPECT_EQ(std::string::npos, Command.find("rc.pdnsd")) << Command;
  EXPECT_FALSE(Captured.Contains("(Re)starting DNS service"));
}

TEST(DNSRouterLocalService, NameserversTakeOnlyAddressesOnEveryRoad)
{
  struct TCase
  {
    std::string Line;
    bool Taken;
  };
  // The refused lines include characters that have a meaning in the daemon's configuration, such
  // as a semicolon, quotes and a closing brace. The text of a nameserver goes straight into an ip
  // line, where they could end the statement or the block.
  const TCase Cases[] = {
      {"10.0.0.53", true},
      {"fd00::53", true},
      {"ns.example.com", false},
      {"10.0.0.53;", false},
      {"10.0.0.53 10.0.0.54", false},
      {"\"10.0.0.53\"", false},
      {"}", false},
      {"10.0.0.256", false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Line);
    TCaptureLog Captured;
    TDNSFixture F;
    // The user interfaces and the command line assign text.
    F.Service.GetNameservers()->SetText(Case.Line + "\n");
    EXPECT_EQ(Case.Taken ? 1 : 0, F.Service.GetNameservers()->GetCount());
    // Each refused line is reported exactly once, and an accepted one logs nothing.
    EXPECT_EQ(Case.Taken ? 0u : 1u, Captured.Entries().size());
    // The loader reads a stored file's lines.
    TDNSFixture Source;
    // A valid address serves as a marker: it gets into the saved text in the regular way and is
    // then replaced by the case's line, as if the file had been edited. The 8 below is the length
    // of the marker.
    Source.Service.GetNameservers()->Add("10.9.9.9");
    std::string Text = SettingsToXML(Source.Service, "DNS");
    const size_t At = Text.find("10.9.9.9");
    ASSERT_NE(std::string::npos, At);
    Text.replace(At, 8, Case.Line);
    TDNSFixture Loaded;
    LoadSettingsXML(Loaded.Service, "DNS", Text);
    EXPECT_EQ(Case.Taken ? std::vector<std::string>{Case.Line} : std::vector<std::string>{},
              Loaded.Service.GetNameservers()->Lines());
  }
}

TEST(DNSRouterLocalService, NameserversAreBounded)
{
  TCaptureLog Captured;
  TDNSFixture F;
  std::string Text;
  for (int I = 1; I <= 40; ++I)
    Text += "10.0.1." + std::to_string(I) + "\n";
  F.Service.GetNameservers()->SetText(Text);
  EXPECT_EQ(TDNSRouterLocalService::MaxNameservers, F.Service.GetNameservers()->GetCount());
  EXPECT_EQ("10.0.1.32", F.Service.GetNameservers()->Get(31));
}

TEST(DNSRouterLocalService, LoadAddsTheVPNDefaultOnceAndGuardsPort53)
{
  TCaptureLog Captured;
  TDNSFixture F;
  // Loading from an empty text means that no access list was ever stored, and this is what brings
  // in the default entry.
  LoadSettingsXML(F.Service, "DNS", "");
  ASSERT_EQ(1, F.Service.GetACLs()->GetAllowACL()->Count());
  TLocalServiceACLItem* Entry = F.Service.GetACLs()->GetAllowACL()->Items(0);
  EXPECT_EQ("Anyone from VPN", Entry->GetObjectName());
  EXPECT_FALSE(Entry->GetFromLAN());
  EXPECT_TRUE(Entry->GetFromVPN());
  EXPECT_TRUE(
      Captured.Contains("[ACL] DNS Allow ACL is empty - adding VPN Hub default policy for DNS: Anyone "
                        "from the VPN may access the local DNS, but nobody from the LAN."));
  TIPv4orV6Address Peer{};
  ASSERT_TRUE(StrToAddress("10.20.0.7", Peer));
  // 6 is TCP and 17 is UDP; DNS uses both, so the rule has to cover both.
  for (uint8_t Protocol : {6, 17})
  {
    // The two checks differ only in the last argument. The default entry admits the VPN but not
    // the LAN, so the same address is allowed with false and refused with true.
    EXPECT_TRUE(LocalServiceRules().IsAccessAllowed(Protocol, 53, Peer, -1, false));
    EXPECT_FALSE(LocalServiceRules().IsAccessAllowed(Protocol, 53, Peer, -1, true));
  }
  // A stored (also an emptied) list is kept at the next load.
  TDNSFixture Again;
  // The list is emptied by hand and then saved. The second service must come up with no entries,
  // unlike the one loaded from the empty text, so the loader has to tell an emptied list from one
  // that was never stored.
  F.Service.GetACLs()->GetAllowACL()->Clear();
  LoadSettingsXML(Again.Service, "DNS", SettingsToXML(F.Service, "DNS"));
  EXPECT_EQ(0, Again.Service.GetACLs()->GetAllowACL()->Count());
}

TEST(RouterLocalServices, StartServicesAppliesTheDNSAndNTPServicesOnceAttached)
{
  TCaptureLog Captured;
  TRuleTable Runner;
  TTempFolder Dir;
  TRouterLocalServices Services;
  // Not attached: nothing is written and no daemon is touched.
  Services.StartServices();
  // Neither a log line nor a shell command may appear, so starting before the services are
  // attached has no visible effect.
  EXPECT_FALSE(Captured.Contains("DNS service"));
  EXPECT_FALSE(Captured.Contains("NTP service"));
  EXPECT_TRUE(Runner.ShellCommands().empty());

  const std::string Folder = Dir.Path().string();
  // Moves all the files into the temporary folder before the second start, so the test does not
  // touch the system's own configuration.
  Services.GetDNS()->SetPaths({Folder + "/run/conf/pdnsd.conf", Folder + "/run/conf/pdnsd.hosts"});
  Services.GetNTP()->SetConfigurationPath(Folder + "/etc/ntpd.conf");
  Services.GetNTP()->GetServerPools()->Add("pool.ntp.org");
  Services.StartServices();
  EXPECT_TRUE(Captured.Contains("(Re)starting DNS service"));
  EXPECT_TRUE(Captured.Contains("(Re)starting NTP service"));
  EXPECT_FALSE(ReadFile(Folder + "/run/conf/pdnsd.conf").empty());
  EXPECT_EQ("servers pool.ntp.org\n", ReadFile(Folder + "/etc/ntpd.conf"));
  const std::vector<std::string> Commands = Runner.ShellCommands();
  // DNS is handled before NTP, so its restart is the last command but one. This also shows that
  // NTP runs no further commands ahead of its own restart.
  EXPECT_EQ("/etc/init.d/rc.pdnsd restart", Commands[Commands.size() - 2]);
  EXPECT_EQ("INTERFACE=tun0 /etc/init.d/rc.ntpd restart", Commands.back());
}

} // namespace
} // namespace corvalin::test
