/*
 * Checks how the LAN settings turn an address, aliases, VLANs and routes into a configuration
 * file, packet filter batches, route commands, ARP announcements and records in a shared list. The
 * fixture keeps files in a temporary folder and collects commands in a fake runner, so a test sets
 * values, calls one apply or write step and compares texts and argument lists. Several tests
 * repeat a step, or build the settings anew over the same folder, to show that unchanged input
 * causes no work and that changed input removes the old state first. Records pass through two
 * queues: the client's batch is flushed, then the manager processes the requests.
 */
#include "appliance/lanresolvers.h"
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"

#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/tempfolder.h"

#include "config/atomicfilewrite.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace corvalin
{

namespace
{

using TArgv = std::vector<std::string>;

class LANSettings : public ::testing::Test
{
protected:
  test::TCaptureLog Captured;
  test::TFakeCommandRunner Runner;
  TTempFolder Folder;
  TVLANCollection VLANs;
  // Declared last because Make() uses the folder and the VLAN collection, and so that the settings
  // are destroyed before both. It is built before SetUp() creates the folders, so construction has
  // to manage without them.
  std::unique_ptr<TRouterLANSettings> LAN = Make();

  // Also called in mid-test to act as a restarted process: the new object works on the same folder
  // and VLANs but knows none of the earlier aliases.
  std::unique_ptr<TRouterLANSettings> Make()
  {
    return std::make_unique<TRouterLANSettings>(
        VLANs, TLANSettingsLinks{},
        TLANSettingsPaths{Folder.File("etc/network.conf"), Folder.File("run/corvalin"), ""}, nullptr);
  }

  void SetUp() override
  {
    std::filesystem::create_directories(Folder.Path() / "etc");
    std::filesystem::create_directories(Folder.Path() / "run");
  }

  // Creates the VLAN when it is missing; a VLANId of 0 leaves the alias untagged. An IPv4 alias
  // takes its address from its name, so AddAlias("nothing") gives one without an address. An IPv6
  // alias is named "v6" and gets its address afterwards, which leaves room for one such alias in a
  // test.
  TRouterLANAlias& AddAlias(const std::string& CIDR, int32_t VLANId = 0)
  {
    if (VLANId > 0 && !VLANs.FindItem(std::to_string(VLANId)))
      VLANs.AddNewItem(std::to_string(VLANId), true);
    // Names cannot hold an IPv6 address's colons.
    const bool V6 = CIDR.find(':') != std::string::npos;
    auto* Alias = static_cast<TRouterLANAlias*>(LAN->GetLANAliases()->AddNewItem(V6 ? "v6" : CIDR, true));
    EXPECT_NE(nullptr, Alias);
    if (V6)
      Alias->SetIPAddress(CIDR);
    if (VLANId > 0)
      Alias->GetVLANId()->SetText(std::to_string(VLANId));
    return *Alias;
  }
  TRouterLANRoute& AddRoute(const std::string& Name, const std::string& Network, const std::string& Gateway)
  {
    auto* Route = static_cast<TRouterLANRoute*>(LAN->GetAdditionalLANRoutes()->AddNewItem(Name, true));
    EXPECT_NE(nullptr, Route);
    Route->SetNetwork(Network);
    Route->SetGateway(Gateway);
    return *Route;
  }
  std::string File(const std::string& Relative) const { return ReadWholeFile(Folder.File(Relative)); }
  // Lets the manager work off its waiting requests first, as an item is not found before that. The
  // data is viewed in place, not copied, so the reference should not be kept across a
  // republication or deletion.
  const TLANRecord& Record(uint32_t Id)
  {
    LAN->LANListManager().ProcessRequests();
    TSharedListItem* Item = LAN->LANListManager().FindItem(int32_t(Id));
    EXPECT_NE(nullptr, Item) << Id;
    return *reinterpret_cast<const TLANRecord*>(Item->Data());
  }
};

std::string Lines(std::initializer_list<const char*> List)
{
  std::string Text;
  for (const char* Line : List)
    Text += std::string(Line) + "\n";
  return Text;
}

// Resolvers with ARP handles only on the listed devices.
class TAnnouncingResolvers : public TLANResolvers
{
public:
  explicit TAnnouncingResolvers(std::set<std::string> Devices) : FDevices(std::move(Devices)) {}
  std::vector<std::string> Asked;
  void AddARPInterface(const std::string&, uint32_t) override {}
  void RemoveARPInterface(const std::string&) override {}
  // Notes the name before answering, so Asked also holds the devices for which the announcement
  // failed.
  bool SendARPRequest(const std::string& Name, uint32_t) override
  {
    Asked.push_back(Name);
    return FDevices.count(Name) != 0;
  }
  void ClearInterfaceRoutes(const std::string&) override {}
  void AddRouteInterface(const std::string&) override {}
  void RemoveRouteInterface(const std::string&) override {}
  void AddRoute(const std::string&, uint32_t, uint32_t, uint32_t) override {}
  void AddV6Interface(uint16_t, const TIPv4orV6Address&, const TMACAddress&) override {}
  void AddV6Route(uint16_t, const TIPv4orV6Address&, const TIPv4orV6Address&, const TIPv4orV6Address&,
                  bool) override
  {
  }
  void MarkV6RoutesChanged() override {}
  void MarkV6Changed() override {}

private:
  std::set<std::string> FDevices;
};

TEST_F(LANSettings, AnnouncementWithoutAVLANDeviceIsLoggedAsNotSent)
{
  // VLAN 7 gets an alias but eth0.7 gets no handle, so the third request returns false and its log
  // line has to name the missing handle.
  TAnnouncingResolvers Resolvers({"eth0", "eth0.5"});
  TLANSettingsLinks Links;
  Links.Resolvers = &Resolvers;
  // The links are handed over at construction, so the fixture's object is replaced by one that
  // knows the resolvers.
  LAN = std::make_unique<TRouterLANSettings>(
      VLANs, Links, TLANSettingsPaths{Folder.File("etc/network.conf"), Folder.File("run/corvalin"), ""},
      nullptr);
  LAN->SetIPAddress("192.168.0.1/24");
  AddAlias("192.168.5.1/24", 5);
  AddAlias("192.168.7.1/24", 7);
  LAN->SetApplySettings(true);
  EXPECT_EQ((std::vector<std::string>{"eth0", "eth0.5", "eth0.7"}), Resolvers.Asked);
  EXPECT_TRUE(Captured.Contains("[LAN] Sending gratuitous ARP announcing 192.168.5.1 alias in VLAN 5"));
  EXPECT_TRUE(Captured.Contains(
      "[LAN] No gratuitous ARP announcing 192.168.7.1 alias in VLAN 7: no ARP handle on eth0.7"));
  EXPECT_FALSE(Captured.Contains("[LAN] Sending gratuitous ARP announcing 192.168.7.1"));
  LAN.reset(); // before the resolvers go
}

} // namespace

TEST_F(LANSettings, AddressAndNetmaskSetters)
{
  struct TStep
  {
    const char* Property;
    const char* Value;
    const char* IPAddress;
    const char* Netmask;
  };
  const TStep Steps[] = {
      {"IPAddress", "10.1.1.1/24", "10.1.1.1/24", "255.255.255.0"},
      {"Netmask", "255.255.0.0", "10.1.1.1/16", "255.255.0.0"},
      {"Netmask", "255.255.255.255", "10.1.1.1/16", "255.255.0.0"},
      {"Netmask", "garbage", "10.1.1.1/16", "255.255.0.0"},
      {"IPAddress", "2001:db8::1/64", "10.1.1.1/16", "255.255.0.0"},
      {"IPAddress", "10.2.2.2", "10.2.2.2", "255.255.255.255"},
      {"IPAddress", "", "", "0.0.0.0"},
  };
  for (const TStep& S : Steps)
  {
    if (std::string(S.Property) == "IPAddress")
      LAN->SetIPAddress(S.Value);
    else
      LAN->SetNetmask(S.Value);
    EXPECT_EQ(S.IPAddress, LAN->GetIPAddress()) << S.Property << " " << S.Value;
    EXPECT_EQ(S.Netmask, LAN->GetNetmask()) << S.Property << " " << S.Value;
  }
  EXPECT_TRUE(
      Captured.Contains("IPv6 addresses are not supported as the main LAN IP address. Please create a LAN "
                        "IP alias instead to use IPv6."));
  EXPECT_FALSE(LAN->GetZeroconf()) << "an empty address does not turn zero-configuration on";
}

TEST_F(LANSettings, InterfaceFlags)
{
  // With no address the value is 0x26, and setting one clears the bit 0x02. The four setters below
  // then add 0x10 and 0x08 and take away 0x20 and 0x04, which gives 0x18.
  EXPECT_EQ(0x26, LAN->ComputeInterfaceFlags());
  LAN->SetIPAddress("10.1.1.1/24");
  EXPECT_EQ(0x24, LAN->ComputeInterfaceFlags());
  LAN->SetRouteFilter(true);
  LAN->SetAllVLANsMayTalkToSeg0Tunnels(true);
  LAN->SetAllowRouteBack(false);
  LAN->SetLogRouteBackDrops(false);
  EXPECT_EQ(0x18, LAN->ComputeInterfaceFlags());
}

TEST_F(LANSettings, TheTestDownloadServerIsAHostOrAnAddressOnly)
{
  EXPECT_EQ(LAN->GetTestDownloadServer(), DefaultTestDownloadServer);
  struct
  {
    const char* Value;
    const char* Kept;
  } Cases[] = {
      {"downloads.example.test", "downloads.example.test"},
      {"192.0.2.80", "192.0.2.80"},
      {"-oProxyCommand", "192.0.2.80"},
      {"evil.test/path", "192.0.2.80"},
      {"evil.test:8080", "192.0.2.80"},
      {"user@evil.test", "192.0.2.80"},
      {"a b", "192.0.2.80"},
      {"2001:db8::1", "192.0.2.80"},
      {"", ""},
  };
  for (const auto& C : Cases)
  {
    LAN->SetTestDownloadServer(C.Value);
    EXPECT_EQ(LAN->GetTestDownloadServer(), C.Kept) << C.Value;
  }
  EXPECT_TRUE(Captured.Contains("The test download server must be a host name or an IPv4 address; "
                                "\"evil.test/path\" was not taken."));
}

TEST_F(LANSettings, NetworkFileWrittenOnlyWhenChanged)
{
  EXPECT_TRUE(LAN->WriteNetworkConf());
  // Without an address the file says "zeroconf", leaves netmask and gateway empty and carries an
  // OPT_DHCPD line. That line is gone from the second file, where a fixed address is set.
  EXPECT_EQ(Lines({"OPT_IP=\"zeroconf\"", "OPT_NETMASK=\"\"", "OPT_GATEWAY=\"\"", "OPT_DHCPD=\"no\"",
                   "OPT_SSHD=\"yes\"", "OPT_PROFTPD=\"yes\""}),
            File("etc/network.conf"));
  EXPECT_TRUE(Captured.Contains("[LAN] No LAN configuration existing"));

  LAN->SetIPAddress("192.168.0.1/24");
  LAN->SetDefaultGateway("192.168.0.254");
  AddAlias("192.168.5.1/24", 5);
  AddAlias("2001:db8::1/64");
  // An alias without an address takes no number and writes no lines, so the file below ends with
  // the entries of alias 2.
  AddAlias("nothing");
  EXPECT_TRUE(LAN->WriteNetworkConf());
  const std::string Expected =
      Lines({"OPT_IP=\"192.168.0.1\"", "OPT_NETMASK=\"255.255.255.0\"", "OPT_GATEWAY=\"192.168.0.254\"",
             "OPT_SSHD=\"yes\"", "OPT_PROFTPD=\"yes\"", "OPT_IP_1=\"192.168.5.1\"", "OPT_PREFIX_1=\"24\"",
             "OPT_VLAN_ID_1=\"5\"", "OPT_IP_2=\"2001:db8::1\"", "OPT_PREFIX_2=\"64\""});
  EXPECT_EQ(Expected, File("etc/network.conf"));
  // The backup holds the same text as the new file, not the content from before the change.
  EXPECT_EQ(Expected, File("etc/network.conf.bak"));
  struct stat Info
  {
  };
  ASSERT_EQ(0, stat(Folder.File("etc/network.conf").c_str(), &Info));
  EXPECT_EQ(0600u, Info.st_mode & 0777);

  // Cleared so that the message checked below can come from this call alone. The return value
  // tells whether a file was written: false here means unchanged, not failed.
  Captured.Clear();
  EXPECT_FALSE(LAN->WriteNetworkConf());
  EXPECT_TRUE(Captured.Contains("[LAN] LAN configuration hasn't changed, no configuration file generated"));
}

TEST_F(LANSettings, FilterBatchesReplaceExactlyTheRulesInstalledBefore)
{
  AddAlias("192.168.5.1/24", 5);
  AddAlias("2001:db8::1/64");
  LAN->WriteIPv4Filter();
  LAN->WriteIPv6Filter();
  const std::string Batch4 = File("run/corvalin/iptables-batch");
  // iptables acts on the first rule that matches, so the accepted ports must stand before the DROP
  // of the same interface. The set is repeated for eth0.5, the device of VLAN 5; the IPv6 alias
  // leaves no trace in this batch.
  EXPECT_EQ(Lines({"*filter", "-A INPUT -i eth0 -p tcp --dport 20022 -j ACCEPT",
                   "-A INPUT -i eth0 -p udp --dport 67 -j ACCEPT",
                   "-A INPUT -i eth0 -p udp --dport 68 -j ACCEPT", "-A INPUT -i eth0 -j DROP",
                   "-A FORWARD -i eth0 -j DROP", "-A INPUT -i eth0.5 -p tcp --dport 20022 -j ACCEPT",
                   "-A INPUT -i eth0.5 -p udp --dport 67 -j ACCEPT",
                   "-A INPUT -i eth0.5 -p udp --dport 68 -j ACCEPT", "-A INPUT -i eth0.5 -j DROP",
                   "-A FORWARD -i eth0.5 -j DROP", "COMMIT"}),
            Batch4);
  const std::string Batch6 = File("run/corvalin/ip6tables-batch");
  // IPv6 finds its neighbours through ICMPv6, so both neighbour messages must be accepted ahead of
  // the DROP. Behind it, no host on the VLAN could resolve the router's address.
  EXPECT_NE(std::string::npos,
            Batch6.find("-A INPUT -i eth0.5 -p udp --dport 68 -j ACCEPT\n"
                        "-A INPUT -i eth0.5 -p icmpv6 --icmpv6-type neighbor-solicitation -j ACCEPT\n"
                        "-A INPUT -i eth0.5 -p icmpv6 --icmpv6-type neighbor-advertisement -j ACCEPT\n"
                        "-A INPUT -i eth0.5 -j DROP\n"));
  EXPECT_NE(std::string::npos,
            Batch6.find("COMMIT\n*nat\n-A PREROUTING -i tun0 -d 2001:db8::1 -j REDIRECT\nCOMMIT\n"));
  // The option -n keeps the rules that are already in the tables. A batch must therefore delete
  // its own earlier rules itself, or they would pile up with each run.
  EXPECT_EQ((std::vector<TArgv>{
                {"/usr/sbin/iptables-restore", "-c", "-n", Folder.File("run/corvalin/iptables-batch")},
                {"/usr/sbin/ip6tables-restore", "-c", "-n", Folder.File("run/corvalin/ip6tables-batch")}}),
            Runner.ArgvCommands());
  struct stat Info
  {
  };
  ASSERT_EQ(0, stat(Folder.File("run/corvalin").c_str(), &Info));
  EXPECT_EQ(0700u, Info.st_mode & 0777);

  // A new process with the same settings: nothing to do, nothing written.
  LAN = Make();
  AddAlias("192.168.5.1/24", 5);
  AddAlias("2001:db8::1/64");
  LAN->WriteIPv4Filter();
  LAN->WriteIPv6Filter();
  // Still the two commands of the first object: the new one recognises that its rules equal those
  // installed before.
  EXPECT_EQ(2u, Runner.ArgvCommands().size());

  // A change deletes what the earlier process added, then adds the new set.
  LAN->GetLANAliases()->Loaded();
  LAN->GetLANAliases()->DeleteItem("192.168.5.1/24", true);
  LAN->WriteIPv4Filter();
  const std::string Next = File("run/corvalin/iptables-batch");
  // The rules of the deleted alias must appear with -D and no longer with -A. The third command is
  // the IPv4 batch, since the IPv6 filter is not written again here.
  EXPECT_NE(std::string::npos, Next.find("-D INPUT -i eth0.5 -j DROP\n"));
  EXPECT_EQ(std::string::npos, Next.find("-A INPUT -i eth0.5"));
  EXPECT_EQ(3u, Runner.ArgvCommands().size());
}

TEST_F(LANSettings, RoutesAreAddedWithArgumentsAndReplacedOnTheNextPass)
{
  AddRoute("branch", "10.9.0.0/16", "192.168.0.20");
  AddRoute("nogateway", "10.8.0.0/16", "");
  TRouterLANRoute& Host = AddRoute("hostbits", "10.1.1.1/24", "192.168.0.21");
  EXPECT_EQ("0.0.0.0/0", Host.GetNetwork()) << "a network with host bits is refused";
  Host.SetNetwork("10.1.1.0/24");
  EXPECT_EQ("10.1.1.0/24", Host.GetNetwork());
  AddRoute("v6", "2001:db8:1::/48", "2001:db8::20");
  LAN->ApplyIPv4Routes();
  LAN->ApplyIPv6Routes();
  // Three commands for four routes: the one without a gateway is left out. Each argument is an
  // element of its own, so no shell takes the line apart.
  const std::vector<TArgv> First = {
      {"/sbin/ip", "route", "add", "10.9.0.0/16", "via", "192.168.0.20", "dev", "eth0"},
      {"/sbin/ip", "route", "add", "10.1.1.0/24", "via", "192.168.0.21", "dev", "eth0"},
      {"/sbin/ip", "route", "add", "2001:db8:1::/48", "via", "2001:db8::20", "dev", "eth0"},
  };
  EXPECT_EQ(First, Runner.ArgvCommands());
  // An id of 0 means that the route has no record in the shared list, as the check of the route
  // without a gateway shows.
  const uint32_t Id = LAN->GetAdditionalLANRoutes()->Items(0)->RecordId;
  ASSERT_NE(0u, Id);
  const TLANRecord& R = Record(Id);
  EXPECT_EQ(lrIPv4Route, R.Kind);
  EXPECT_EQ(IPv4ToAddress(StrToIPv4Value("10.9.0.0")), R.Network);
  EXPECT_EQ(IPv4ToAddress(StrToIPv4Value("192.168.0.20")), R.Gateway);
  EXPECT_EQ(0u, LAN->GetAdditionalLANRoutes()->Items(1)->RecordId)
      << "a route without gateway is not published";

  LAN->ApplyIPv4Routes();
  const auto All = Runner.ArgvCommands();
  // Indexes 0 to 2 belong to the first pass, so 3 is the first command of the second one. The old
  // route is deleted at 3 and added again at 5, because adding a route that still exists would
  // fail.
  EXPECT_EQ((TArgv{"/sbin/ip", "route", "del", "10.9.0.0/16", "via", "192.168.0.20", "dev", "eth0"}), All[3]);
  EXPECT_EQ((TArgv{"/sbin/ip", "route", "add", "10.9.0.0/16", "via", "192.168.0.20", "dev", "eth0"}), All[5]);
}

TEST_F(LANSettings, RecordsOfMainAddressAndAliases)
{
  LAN->SetIPAddress("192.168.0.0/24");
  LAN->SetDynamicRouting(true);
  LAN->SetDefaultGateway("192.168.0.254");
  TRouterLANAlias& Tagged = AddAlias("192.168.5.1/24", 5);
  Tagged.SetDefaultGateway("192.168.5.254");
  Tagged.SetDynamicRouting(true);
  TRouterLANAlias& V6 = AddAlias("2001:db8::1/64");
  LAN->WriteNetworkConf();
  // Publishing only fills the client's batch. The flush passes it on, and Record() then makes the
  // manager process it.
  LAN->LANListClient().FlushBatch();

  const TLANRecord& A = Record(Tagged.RecordId);
  EXPECT_EQ(lrIPv4Alias, A.Kind);
  EXPECT_EQ(5, A.VLANId);
  EXPECT_EQ(IPv4ToAddress(StrToIPv4Value("192.168.5.1")), A.Address);
  // Derived from the prefix: a /24 leaves 8 host bits, and with all of them set the last address
  // is 192.168.5.255.
  EXPECT_EQ(IPv4ToAddress(StrToIPv4Value("192.168.5.255")), A.LastAddress);
  EXPECT_EQ(IPv4ToAddress(StrToIPv4Value("192.168.5.254")), A.Gateway);
  EXPECT_EQ(1, A.DynamicRouting);
  EXPECT_EQ(0, A.NetworkAddress);
  EXPECT_EQ(lrIPv6Alias, Record(V6.RecordId).Kind);

  // A republication replaces the item; a deletion withdraws it.
  const uint32_t OldId = Tagged.RecordId;
  LAN->WriteNetworkConf();
  LAN->LANListClient().FlushBatch();
  LAN->LANListManager().ProcessRequests();
  EXPECT_NE(OldId, Tagged.RecordId);
  EXPECT_FALSE(LAN->LANListManager().IsPublished(int32_t(OldId)));
  // Copied before the deletion, since V6 refers to the alias that DeleteItem takes out of the
  // collection.
  const uint32_t V6Id = V6.RecordId;
  LAN->GetLANAliases()->Loaded(); // deletions by users come after the load
  LAN->GetLANAliases()->DeleteItem("v6", true);
  LAN->LANListClient().FlushBatch();
  LAN->LANListManager().ProcessRequests();
  EXPECT_FALSE(LAN->LANListManager().IsPublished(int32_t(V6Id)));
  // Deleting one alias must not withdraw the record of the other.
  EXPECT_TRUE(LAN->LANListManager().IsPublished(int32_t(Tagged.RecordId)));
}

TEST_F(LANSettings, ApplyRunsTheScriptAndAnnouncesTheAddresses)
{
  LAN->SetIPAddress("192.168.0.1/24");
  AddAlias("192.168.5.1/24", 5);
  AddAlias("192.168.6.1/24");
  // Writing false is no request: nothing runs, although changed settings are waiting. The true
  // that follows runs the script exactly once.
  LAN->SetApplySettings(false);
  EXPECT_TRUE(Runner.ShellCommands().empty());
  LAN->SetApplySettings(true);
  EXPECT_EQ(std::vector<std::string>{"/etc/init.d/rc.lan restart"}, Runner.ShellCommands());
  for (const char* Line : {"[LAN] Restarting LAN interface", "[LAN] LAN interface restarted",
                           "[LAN] Updating LAN routes", "[LAN] Sending gratuitous ARP announcing 192.168.0.1",
                           "[LAN] Sending gratuitous ARP announcing 192.168.5.1 alias in VLAN 5",
                           "[LAN] Sending gratuitous ARP announcing 192.168.6.1 alias"})
    EXPECT_TRUE(Captured.Contains(Line)) << Line;

  // Loading with the file as it is restarts nothing.
  Captured.Clear();
  LAN->Loaded();
  // The count includes the restart from above, so 1 means that loading added none.
  EXPECT_EQ(1u, Runner.ShellCommands().size());
  EXPECT_FALSE(Captured.Contains("[LAN] Restarting interface"));
}

} // namespace corvalin
