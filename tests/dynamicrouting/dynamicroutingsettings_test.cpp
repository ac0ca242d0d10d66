/*
 * Drives the dynamic routing settings through their setters and apply calls, then checks the
 * results: configuration files in a temporary folder, commands run, filter rules in place, running
 * flags and log lines. The fixture supplies a fixed date, a counted password source and a LAN
 * view, so the expected text is exact. Setting a value and applying it are separate steps
 * throughout. Commands go to the recording runner created last, so a test can put in its own for a
 * single case and the earlier one takes over again afterwards.
 */
#include "dynamicrouting/dynamicroutingsettings.h"

#include "config/atomicfilewrite.h"
#include "tests/dynamicrouting/quaggarunner.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected rules in the order the runner reports them. It puts an "-I" rule at the front of its
// list, so the insertion order eth0, eth0.+, tun0 comes back reversed.
std::vector<std::string> FilterRules(const char* Tool, const std::string& Match)
{
  std::vector<std::string> Out;
  for (const char* Interface : {"tun0", "eth0.+", "eth0"})
    Out.push_back(std::string(Tool) + " -i " + Interface + " " + Match);
  return Out;
}

// Settings is declared last because its constructor already uses Folder. It is also destroyed
// first, while the members its callbacks read still exist, so anything new that it depends on
// belongs above it.
class DynamicRoutingSettingsTest : public ::testing::Test
{
protected:
  DynamicRoutingSettingsTest() : Settings(TRoutingDaemonPaths{Folder.File("quagga"), "/etc/init.d/rc.quagga"})
  {
    Settings.Control().SetDateText([] { return std::string("2026-01-02 03:04:05"); });
    Settings.SetVtyPasswordSource(
        [this]
        {
          ++PasswordsMade;
          return std::string("Vty0Secret0Made");
        });
    // Returns a copy of LAN as it stands at the call, so a test changes the network by assigning
    // to LAN and reapplying.
    Settings.SetLANView([this] { return LAN; });
    LAN.DynamicRouting = true;
    LAN.Network = "192.168.10.0/24";
  }

  std::string File(const std::string& Name) const { return ReadWholeFile(Folder.File("quagga/" + Name)); }
  bool Exists(const std::string& Name) const
  {
    struct stat Info
    {
    };
    return ::stat(Folder.File("quagga/" + Name).c_str(), &Info) == 0;
  }
  std::vector<std::string> InitScriptCalls() const
  {
    std::vector<std::string> Out;
    for (const std::string& Line : Runner.Commands())
      if (Line.rfind("rc.quagga", 0) == 0)
        Out.push_back(Line);
    return Out;
  }
  // The name must be new, as AddNewItem returns null for a duplicate. The reference is to the item
  // in the collection, so setters called on it later affect the next apply.
  TBGPNeighborItem& AddNeighbor(const std::string& Name, const std::string& IP, uint32_t RemoteAS)
  {
    auto* Item = static_cast<TBGPNeighborItem*>(Settings.GetBGP()->GetBGPNeighbors()->AddNewItem(Name, true));
    EXPECT_NE(Item, nullptr);
    Item->SetIP(IP);
    Item->SetRemoteAS(RemoteAS);
    return *Item;
  }
  // Sets what a BGP start needs, including a local AS number other than 0. It applies nothing, so
  // the caller chooses which apply to exercise.
  void EnableBGP()
  {
    Settings.SetEnabled(true);
    Settings.GetBGP()->SetEnabled(true);
    Settings.GetBGP()->SetASNumber(65001);
    AddNeighbor("peer1", "192.0.2.1", 65002).SetPassword("md5secret");
  }
  bool LogMentions(const std::string& Text) const
  {
    for (const std::string& Line : Log.Messages())
      if (Line.find(Text) != std::string::npos)
        return true;
    return false;
  }

  TTempFolder Folder;
  test::TQuaggaRecordingRunner Runner;
  test::TCaptureLog Log;
  TQuaggaLANView LAN;
  int PasswordsMade = 0;
  TDynamicRoutingSettings Settings;
};

// The runner fails "-C" while a rule is absent, so the first apply checks and then inserts on
// three interfaces before the daemon starts. At the second apply the checks succeed, which leaves
// the restart as the sole action and the rule count at 3.
TEST_F(DynamicRoutingSettingsTest, FirstApplyWritesOpensOnlyTheLANSideAndStartsThenRestarts)
{
  EnableBGP();
  Settings.GetBGP()->SetApplySettings(true);

  EXPECT_THAT(Runner.Actions(), ElementsAre("iptables -I INPUT 1 -i eth0 -p tcp --dport 179 -j ACCEPT",
                                            "iptables -I INPUT 1 -i eth0.+ -p tcp --dport 179 -j ACCEPT",
                                            "iptables -I INPUT 1 -i tun0 -p tcp --dport 179 -j ACCEPT",
                                            "rc.quagga start bgpd"));
  EXPECT_EQ(Runner.Rules(), FilterRules("iptables", "-p tcp --dport 179 -j ACCEPT"));
  EXPECT_THAT(File("bgpd.conf"), HasSubstr("password Vty0Secret0Made\n"));
  EXPECT_THAT(File("bgpd.conf"), HasSubstr("router bgp 65001\n redistribute static\n"
                                           " neighbor 192.0.2.1 remote-as 65002\n"
                                           " neighbor 192.0.2.1 description peer1\n"
                                           " neighbor 192.0.2.1 soft-reconfiguration inbound\n"
                                           " neighbor 192.0.2.1 password md5secret\n"));
  EXPECT_EQ(File("watchquagga.conf"), "DAEMONS=\"bgpd\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");
  for (const char* Name : {"bgpd.conf", "watchquagga.conf"})
  {
    struct stat Info
    {
    };
    ASSERT_EQ(::stat(Folder.File(std::string("quagga/") + Name).c_str(), &Info), 0);
    // The mask drops the file type bits that st_mode also carries. Owner-only access matters
    // because bgpd.conf holds the vty and neighbour passwords in plain text.
    EXPECT_EQ(Info.st_mode & 0777, 0600u) << Name;
  }
  EXPECT_TRUE(Settings.IsDaemonRunning(zdBGP));
  EXPECT_TRUE(LogMentions("Started BGP service"));

  Runner.ClearCommands();
  Settings.GetBGP()->SetApplySettings(true);
  EXPECT_THAT(Runner.Actions(), ElementsAre("rc.quagga restart bgpd"));
  EXPECT_EQ(Runner.Rules().size(), 3u);
  EXPECT_TRUE(LogMentions("Restarted BGP service"));
  EXPECT_EQ(PasswordsMade, 1);
  EXPECT_EQ(Settings.GetVtyPassword(), "Vty0Secret0Made");
  EXPECT_FALSE(LogMentions("md5secret"));
  EXPECT_FALSE(LogMentions("Vty0Secret0Made"));
}

// Switching the main setting off also clears the enabled switches of BGP and OSPF themselves,
// beyond stopping the daemons.
TEST_F(DynamicRoutingSettingsTest, DisablingDynamicRoutingStopsEveryEnabledDaemonAndClosesItsRules)
{
  EnableBGP();
  Settings.GetOSPF()->SetEnabled(true);
  Settings.SetApplySettings(true);
  EXPECT_THAT(InitScriptCalls(), ElementsAre("rc.quagga start bgpd", "rc.quagga start ospfd"));
  EXPECT_EQ(Runner.Rules().size(), 6u);
  // DAEMONS has an order of its own, ospfd before bgpd, although the init script was called for
  // bgpd first.
  EXPECT_EQ(File("watchquagga.conf"), "DAEMONS=\"ospfd bgpd\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");

  Runner.ClearCommands();
  Settings.SetEnabled(false);
  Settings.SetApplySettings(true);
  EXPECT_THAT(InitScriptCalls(), ElementsAre("rc.quagga stop bgpd", "rc.quagga stop ospfd"));
  EXPECT_THAT(Runner.Rules(), IsEmpty());
  EXPECT_FALSE(Settings.GetBGP()->GetEnabled());
  EXPECT_FALSE(Settings.GetOSPF()->GetEnabled());
  EXPECT_EQ(File("watchquagga.conf"), "DAEMONS=\"\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");
  EXPECT_TRUE(LogMentions("Stopped OSPF service"));
}

TEST_F(DynamicRoutingSettingsTest, DefaultRouteFollowsTheSettingAndTheMainSwitch)
{
  // Records changes of the effective value, which is the setting combined with the main switch.
  // The steps give on, no call, off, on, off with the main switch, and on again when it returns,
  // since the setting itself was kept.
  std::vector<bool> Advertised;
  Settings.SetZebraDefaultRoute([&Advertised](bool On) { Advertised.push_back(On); });
  Settings.SetEnabled(true);
  Settings.SetAdvertiseDefaultRoute(true);
  Settings.SetApplySettings(true);
  Settings.SetApplySettings(true);
  EXPECT_THAT(Advertised, ElementsAre(true)) << "passed once, at the apply that changed it";
  Settings.SetAdvertiseDefaultRoute(false);
  Settings.SetApplySettings(true);
  EXPECT_THAT(Advertised, ElementsAre(true, false));
  Settings.SetAdvertiseDefaultRoute(true);
  Settings.SetApplySettings(true);
  // Dynamic routing switched off takes the advertisement away with it.
  Settings.SetEnabled(false);
  Settings.SetApplySettings(true);
  EXPECT_THAT(Advertised, ElementsAre(true, false, true, false));
  Settings.SetEnabled(true);
  Settings.SetApplySettings(true);
  EXPECT_THAT(Advertised, ElementsAre(true, false, true, false, true));
  // Settings outlives the local vector that the callback refers to, so the callback is dropped
  // before the vector goes.
  Settings.SetZebraDefaultRoute(nullptr);
}

// The main switch is still off here. The apply logs its refusal, clears OSPF's own switch and runs
// no command.
TEST_F(DynamicRoutingSettingsTest, DaemonAppliedWhileDynamicRoutingIsOffIsSwitchedBackOff)
{
  Settings.GetOSPF()->SetEnabled(true);
  Settings.GetOSPF()->SetApplySettings(true);
  EXPECT_TRUE(
      LogMentions("Failed to start OSPF service because the Dynamic routing service is not enabled!"));
  EXPECT_FALSE(Settings.GetOSPF()->GetEnabled());
  EXPECT_THAT(Runner.Commands(), IsEmpty());
  Settings.GetOSPF()->SetApplySettings(false);
  EXPECT_THAT(Runner.Commands(), IsEmpty());
}

// With a failing script the start is tried and recorded; with AS number 0 it is not tried at all.
// Both cases must log the failure and still write watchquagga.conf with an empty daemon list.
TEST_F(DynamicRoutingSettingsTest, FailuresLeaveTheRunningFlagClearSoTheNextApplyStartsAgain)
{
  struct TCase
  {
    const char* What;
    bool FailStart;
    uint32_t ASNumber;
    std::vector<std::string> Calls;
  };
  const TCase Cases[] = {
      {"init script fails", true, 65001, {"rc.quagga start bgpd"}},
      {"no local AS", false, 0, {}},
  };
  for (const TCase& Case : Cases)
  {
    // Takes the commands from the fixture's Runner until the loop body ends. The folder differs
    // per case too, so files left by one cannot satisfy the next.
    test::TQuaggaRecordingRunner Local;
    test::TCaptureLog CaseLog;
    TDynamicRoutingSettings Own(TRoutingDaemonPaths{Folder.File(std::string("q-") + Case.What), "rc.quagga"});
    if (Case.FailStart)
      Local.FailWith("rc.quagga start bgpd");
    Own.SetEnabled(true);
    Own.GetBGP()->SetEnabled(true);
    Own.GetBGP()->SetASNumber(Case.ASNumber);
    Own.GetBGP()->SetApplySettings(true);
    std::vector<std::string> Calls;
    for (const std::string& Line : Local.Commands())
      if (Line.rfind("rc.quagga", 0) == 0)
        Calls.push_back(Line);
    EXPECT_EQ(Calls, Case.Calls) << Case.What;
    EXPECT_FALSE(Own.IsDaemonRunning(zdBGP)) << Case.What;
    EXPECT_THAT(CaseLog.Messages(), ::testing::Contains("Failed to start BGP service")) << Case.What;
    EXPECT_THAT(ReadWholeFile(Own.Control().FilePath("watchquagga.conf")), HasSubstr("DAEMONS=\"\""))
        << Case.What;
  }
}

// RIP's apply: a failing init script neither logs a success nor leaves the
// running flag (and so watchquagga.conf) claiming a daemon that is not there.
TEST_F(DynamicRoutingSettingsTest, RIPApplyReportsOnlyWhatTheInitScriptDid)
{
  // The main switch stays off: unlike OSPF's apply, RIP's starts its daemon without it.
  TRIPSettings& RIP = *Settings.GetRIP();
  RIP.SetEnabled(true);
  Runner.FailWith("rc.quagga start ripd");
  RIP.SetApplySettings(true);
  EXPECT_FALSE(Settings.IsDaemonRunning(zdRIP));
  EXPECT_FALSE(LogMentions("Started RIP service"));
  EXPECT_EQ(File("watchquagga.conf"), "DAEMONS=\"\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");

  // Replaces Runner, which would still fail the start. The running flag was left clear, so this
  // apply is a start again, not a restart.
  test::TQuaggaRecordingRunner Working;
  RIP.SetApplySettings(true);
  EXPECT_TRUE(Settings.IsDaemonRunning(zdRIP));
  EXPECT_TRUE(LogMentions("Started RIP service"));
  EXPECT_THAT(File("ripd.conf"), HasSubstr("router rip\n"));

  {
    // Receives the commands within this block, after which they go to Working again. A failed stop
    // keeps the running flag set, and that makes the next apply try the stop once more.
    test::TQuaggaRecordingRunner Failing;
    Failing.FailWith("rc.quagga restart ripd");
    Failing.FailWith("rc.quagga stop ripd");
    RIP.SetApplySettings(true);
    EXPECT_FALSE(LogMentions("Restarted RIP service"));
    RIP.SetEnabled(false);
    RIP.SetApplySettings(true);
    EXPECT_TRUE(Settings.IsDaemonRunning(zdRIP));
    EXPECT_FALSE(LogMentions("Stopped RIP service"));
  }
  RIP.SetApplySettings(true);
  EXPECT_FALSE(Settings.IsDaemonRunning(zdRIP));
  EXPECT_TRUE(LogMentions("Stopped RIP service"));
  EXPECT_THAT(Working.Commands(), ElementsAre("rc.quagga start ripd", "rc.quagga stop ripd"));
}

TEST_F(DynamicRoutingSettingsTest, FileThatCannotBeWrittenStartsNothing)
{
  // A regular file under the folder's name makes the write fail even when the tests run as root.
  Folder.WriteFile("blocked", "a file where the folder should be");
  TDynamicRoutingSettings Own(TRoutingDaemonPaths{Folder.File("blocked"), "rc.quagga"});
  Own.SetEnabled(true);
  Own.GetOSPF()->SetEnabled(true);
  Own.GetOSPF()->SetApplySettings(true);
  // Writing comes before the rules and the init script, so a failed write opens no port and starts
  // no daemon.
  EXPECT_THAT(Runner.Actions(), IsEmpty());
  EXPECT_FALSE(Own.IsDaemonRunning(zdOSPF));
  EXPECT_TRUE(LogMentions("Error: #5"));
  EXPECT_TRUE(LogMentions("Failed to start OSPF service"));
}

TEST_F(DynamicRoutingSettingsTest, LANChangeStopsThenRewritesAndRestartsTheEnabledDaemons)
{
  EnableBGP();
  Settings.GetOSPF()->SetEnabled(true);
  Settings.SetApplySettings(true);
  Runner.ClearCommands();

  // StopDaemons calls the init script but leaves the rules and the running flags as they are.
  // Because the flags stay set, the reapply below issues restarts and not starts.
  Settings.StopDaemons();
  EXPECT_THAT(Runner.Actions(), ElementsAre("rc.quagga stop ospfd", "rc.quagga stop bgpd"));
  EXPECT_EQ(Runner.Rules().size(), 6u);
  EXPECT_TRUE(Settings.IsDaemonRunning(zdOSPF));

  LAN.Network = "10.20.0.0/16";
  Runner.ClearCommands();
  Settings.RequestDaemonReapply();
  EXPECT_THAT(InitScriptCalls(), ElementsAre("rc.quagga restart ospfd", "rc.quagga restart bgpd"));
  EXPECT_THAT(File("ospfd.conf"), HasSubstr(" network 10.20.0.0/16 area 0.0.0.0\n"));

  Settings.SetEnabled(false);
  Runner.ClearCommands();
  Settings.StopDaemons();
  Settings.RequestDaemonReapply();
  EXPECT_THAT(Runner.Commands(), IsEmpty());
}

TEST_F(DynamicRoutingSettingsTest, ServiceStartWritesTheFilesAndLetsTheWatchModeStartThem)
{
  EnableBGP();
  Settings.GetOSPF6()->SetEnabled(true);
  Settings.SetAdvertiseDefaultRoute(true);
  Settings.Loaded();
  // No default route callback is set yet, and without one StartDaemons runs no command.
  Settings.StartDaemons();
  EXPECT_THAT(Runner.Commands(), IsEmpty()) << "no zebra server, no daemons";

  std::vector<bool> Advertised;
  Settings.SetZebraDefaultRoute([&Advertised](bool On) { Advertised.push_back(On); });
  Settings.StartDaemons();
  EXPECT_THAT(InitScriptCalls(), ElementsAre("rc.quagga watchrestart"));
  EXPECT_TRUE(Exists("bgpd.conf"));
  EXPECT_TRUE(Exists("ospf6d.conf"));
  EXPECT_FALSE(Exists("ospfd.conf"));
  EXPECT_EQ(File("watchquagga.conf"), "DAEMONS=\"ospf6d bgpd\"\nDAEMON_FLAGS=\"-u root -A 127.0.0.1 -d\"\n");
  // Three rules for BGP and nine for OSPF6, kept by the runner in one list.
  EXPECT_EQ(Runner.Rules().size(), 3u + 9u);
  EXPECT_THAT(Advertised, ElementsAre(true));
}

TEST_F(DynamicRoutingSettingsTest, IntervalsOutsideTheirRangeAreIgnored)
{
  struct TCase
  {
    int32_t Value;
    int32_t Kept;
  };
  // The cases build on each other, as a refused value leaves the last accepted one. 0, 70000 and
  // -1 keep the default 10, 1 and 65535 are the accepted ends, and 65536 keeps the 65535 set just
  // before.
  const TCase Cases[] = {{0, 10}, {70000, 10}, {-1, 10}, {1, 1}, {65535, 65535}, {65536, 65535}};
  TOSPF6Settings& OSPF6 = *Settings.GetOSPF6();
  for (const TCase& Case : Cases)
  {
    OSPF6.SetHelloInterval(Case.Value);
    EXPECT_EQ(OSPF6.GetHelloInterval(), Case.Kept) << Case.Value;
  }
  Settings.GetOSPF()->SetDeadInterval(0);
  EXPECT_EQ(Settings.GetOSPF()->GetDeadInterval(), 40);
}

TEST_F(DynamicRoutingSettingsTest, NeighbourSettersRefuseWhatWouldBreakTheFile)
{
  // The cases below share this item and run in order, so Kept is the state left by the earlier
  // ones as well.
  TBGPNeighborItem& Peer = AddNeighbor("peer1", "192.0.2.1", 65002);
  AddNeighbor("peer2", "192.0.2.2", 65003);
  struct TCase
  {
    const char* Property;
    std::string Value;
    std::string Kept;
    std::string ErrorLine;
  };
  // An empty ErrorLine marks an accepted value, which must log nothing. The line break in the
  // second address is logged as "?", which keeps the message on one line.
  const TCase Cases[] = {
      {"IP", "10.0.0.300", "192.0.2.1", "The entered remote IP address 10.0.0.300 is invalid!"},
      {"IP", "192.0.2.1\n", "192.0.2.1", "The entered remote IP address 192.0.2.1? is invalid!"},
      {"IP", "2001:db8::5", "2001:db8::5", ""},
      {"Name", "peer2", "peer1", "This Neighbor Item name can not be used as it already exists!"},
      {"Name", "peer\nrouter bgp 1", "peer1", "A BGP neighbor name"},
      {"Name", "peer!x", "peer1", "A BGP neighbor name"},
      {"Password", "two words", "", "A BGP neighbor password"},
      {"Password", "pw\nneighbor", "", "A BGP neighbor password"},
      {"Password", std::string(81, 'k'), "", "A BGP neighbor password"},
      {"Password", "  padded\t", "padded", ""},
  };
  for (const TCase& Case : Cases)
  {
    test::TCaptureLog CaseLog;
    const std::string Property = Case.Property;
    if (Property == "IP")
      Peer.SetIP(Case.Value);
    else if (Property == "Name")
      Peer.SetName(Case.Value);
    else
      Peer.SetPassword(Case.Value);
    const std::string Now = Property == "IP"     ? Peer.GetIP()
                            : Property == "Name" ? Peer.GetName()
                                                 : Peer.GetPassword();
    EXPECT_EQ(Now, Case.Kept) << Property << " " << Case.Value;
    const auto Lines = CaseLog.Messages();
    if (Case.ErrorLine.empty())
      EXPECT_THAT(Lines, IsEmpty()) << Case.Value;
    else
    {
      ASSERT_EQ(Lines.size(), 1u) << Case.Value;
      EXPECT_THAT(Lines[0], HasSubstr(Case.ErrorLine));
      EXPECT_EQ(CaseLog.Entries()[0].first, lsError);
    }
  }
  test::TCaptureLog AddLog;
  EXPECT_EQ(Settings.GetBGP()->GetBGPNeighbors()->AddNewItem("peer2", true), nullptr);
  EXPECT_THAT(AddLog.Messages(),
              ElementsAre("This Neighbor Item name can not be created as it already exists"));
  // A rename must reach both the object name and the lookup, and the item stays the same object.
  Peer.SetName("renamed");
  EXPECT_EQ(Peer.GetObjectName(), "renamed");
  EXPECT_EQ(Settings.GetBGP()->GetBGPNeighbors()->FindItem("renamed"), &Peer);
}

TEST_F(DynamicRoutingSettingsTest, StoredVtyPasswordIsKeptAndUnfitOnesAreRefused)
{
  // The two refused values leave the first in place. With a password stored, the source is not
  // asked for one.
  Settings.SetVtyPassword("stored-one");
  Settings.SetVtyPassword("with blank");
  Settings.SetVtyPassword("line\nbreak");
  EXPECT_EQ(Settings.GetVtyPassword(), "stored-one");
  Settings.SetEnabled(true);
  Settings.GetOSPF()->SetEnabled(true);
  Settings.GetOSPF()->SetApplySettings(true);
  EXPECT_EQ(PasswordsMade, 0);
  EXPECT_THAT(File("ospfd.conf"), HasSubstr("\npassword stored-one\n"));
  EXPECT_FALSE(LogMentions("stored-one"));
}

// Applies from the configuration and from LAN changes on two threads: every
// write-and-restart stays whole, so each restart follows its own three rule
// checks and nothing else comes between.
TEST_F(DynamicRoutingSettingsTest, ConcurrentAppliesNeverInterleave)
{
  EnableBGP();
  // Opens the three rules before the threads begin. From then on an apply gives exactly four
  // commands: three successful checks and a restart.
  Settings.GetBGP()->SetApplySettings(true);
  Runner.ClearCommands();
  auto Apply = [this]
  {
    for (int I = 0; I < 30; ++I)
      Settings.GetBGP()->SetApplySettings(true);
  };
  auto Reapply = [this]
  {
    for (int I = 0; I < 30; ++I)
      Settings.RequestDaemonReapply();
  };
  std::thread First(Apply);
  std::thread Second(Reapply);
  First.join();
  Second.join();
  const auto Commands = Runner.Commands();
  // Two threads with 30 applies each make 60 restarts, so 240 commands. A mismatch must end the
  // test here, as the loop below indexes in steps of four.
  ASSERT_EQ(Commands.size(), 60u * 4u);
  for (size_t I = 0; I < Commands.size(); I += 4)
  {
    for (size_t J = 0; J < 3; ++J)
      EXPECT_THAT(Commands[I + J], HasSubstr("iptables -C INPUT")) << I;
    EXPECT_EQ(Commands[I + 3], "rc.quagga restart bgpd") << I;
  }
  EXPECT_THAT(File("bgpd.conf"), HasSubstr("exit-address-family\n!\n"));
}

} // namespace
} // namespace corvalin
