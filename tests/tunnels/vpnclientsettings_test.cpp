// VPN client accounts and their settings: pool refusals, addresses taken and
// given back, exhaustion, names across lists and tunnels, pushed routing
// settings, group deletion and the secret password.
#include "foundation/ipaddress.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/clientaddresspool.h"
#include "tunnels/remoteserialclaims.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelchannellist.h"
#include "tunnels/tunnelsupervision.h"
#include "tunnels/vpnclientsettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Builds the client settings on top of a tunnel fixture. Both register their names with the same
// routing targets, so a client can collide with a tunnel. Clients made by AddClient are enabled,
// and several tests below depend on that.
struct TClientFixture
{
  TClientFixture()
  {
    TVPNClientSettingsLinks Links;
    Links.Environment.RouteTargets = &Tunnels.Targets;
    // Pauses are noted down instead of waited for, which keeps the tests quick and lets them check
    // the requested length.
    Links.Environment.Sleep = [this](int32_t Milliseconds) { Pauses.push_back(Milliseconds); };
    Links.LANNetwork = [] { return std::string("192.168.1.1/24"); };
    Settings = std::make_unique<TVPNClientSettings>(std::move(Links));
    Settings->GetAccounts()->Loaded();
    Settings->Loaded();
  }
  // Adds to the main accounts unless the list of a group is given.
  TClientTunnel& AddClient(const std::string& Name, TClientTunnelList* List = nullptr)
  {
    TClientTunnelList& Target = List ? *List : *Settings->GetAccounts();
    auto* Client = static_cast<TClientTunnel*>(Target.AddNewItem(Name, true));
    EXPECT_NE(Client, nullptr) << Name;
    Client->Setpassword("secret");
    return *Client;
  }
  TSegmentedVPNClientSettings& AddGroup(const std::string& Name)
  {
    auto* Group =
        static_cast<TSegmentedVPNClientSettings*>(Settings->GetSegmentedVPNClients()->AddNewItem(Name, true));
    EXPECT_NE(Group, nullptr) << Name;
    return *Group;
  }

  TTunnelFixture Tunnels;
  std::vector<int32_t> Pauses;
  // Declared last so that it is destroyed first: the settings point to the fixture's routing
  // targets, and their Sleep callback writes to Pauses.
  std::unique_ptr<TVPNClientSettings> Settings;
};

// The main pool and a group's pool are both set beforehand, so a refused text must leave a known
// value standing, and overlaps can be tried against the LAN, the other pool and the pool's own old
// range.
TEST(VPNClientSettings, PoolsThatAreNoUsableNetworkAreRefusedWithAnErrorLine)
{
  TClientFixture F;
  F.Settings->SetIPPool("10.10.0.0/24");
  ASSERT_EQ(F.Settings->GetIPPool(), "10.10.0.0/24");
  TSegmentedVPNClientSettings& Group = F.AddGroup("branch");
  Group.SetIPPool("10.20.0.0/24");
  ASSERT_EQ(Group.GetIPPool(), "10.20.0.0/24");
  const struct
  {
    const char* Text;
    const char* Line;
  } Cases[] = {
      {"10.30.0.0/31", "is not a network in CIDR notation of at least four addresses"},
      {"10.30.0.1/32", "is not a network in CIDR notation of at least four addresses"},
      {"10.30.0.5/24", "is not a network in CIDR notation of at least four addresses"},
      {"0.0.0.0/0", "is not a network in CIDR notation of at least four addresses"},
      {"0.0.0.0/8", "is not a network in CIDR notation of at least four addresses"},
      {"pool", "is not a network in CIDR notation of at least four addresses"},
      {"fd00::/64", "is not a network in CIDR notation of at least four addresses"},
      {"192.168.0.0/16", "overlaps the LAN network 192.168.1.1/24"},
      {"192.168.1.128/25", "overlaps the LAN network 192.168.1.1/24"},
      {"10.20.0.128/25", "overlaps the pool 10.20.0.0/24"},
      {"10.0.0.0/8", "overlaps the pool 10.20.0.0/24"},
  };
  for (const auto& C : Cases)
  {
    // A new capture for each case, so that a line from an earlier case can't satisfy the check.
    TCaptureLog Log;
    F.Settings->SetIPPool(C.Text);
    EXPECT_EQ(F.Settings->GetIPPool(), "10.10.0.0/24") << C.Text;
    EXPECT_TRUE(Log.Contains(C.Line)) << C.Text;
    EXPECT_TRUE(Log.Contains(std::string("pool ") + C.Text)) << C.Text;
  }
  // A group may not take the main pool either; its own network again is fine.
  TCaptureLog Log;
  Group.SetIPPool("10.10.0.0/25");
  EXPECT_EQ(Group.GetIPPool(), "10.20.0.0/24");
  EXPECT_TRUE(Log.Contains("overlaps the pool 10.10.0.0/24"));
  // The /23 covers the group's present /24, and that is no conflict, because a pool is not
  // compared with itself.
  Group.SetIPPool("10.20.0.0/23");
  EXPECT_EQ(Group.GetIPPool(), "10.20.0.0/23");
}

TEST(VPNClientSettings, AddressesComeFromThePoolAndGoBackWhenTheClientGoes)
{
  TClientFixture F;
  F.Settings->SetIPPool("10.10.0.0/29");
  // Six host addresses, the first one the appliance's.
  EXPECT_EQ(F.Settings->Pool().Available(), 5);
  TClientTunnel& Anna = F.AddClient("anna");
  TClientTunnel& Bert = F.AddClient("bert");
  std::string Address;
  // Starts as true, so the false expected for a first assignment has to come from the call.
  bool Kept = true;
  ASSERT_TRUE(Anna.AssignAddress(Address, Kept));
  EXPECT_FALSE(Kept);
  EXPECT_EQ(Address, "10.10.0.2/29");
  EXPECT_EQ(Anna.GetAssignedIPv4(), StrToIPv4Value("10.10.0.2"));
  // A second channel of the same client keeps the address.
  ASSERT_TRUE(Anna.AssignAddress(Address, Kept));
  EXPECT_TRUE(Kept);
  EXPECT_EQ(Address, "10.10.0.2/29");
  ASSERT_TRUE(Bert.AssignAddress(Address, Kept));
  EXPECT_EQ(Address, "10.10.0.3/29");
  EXPECT_EQ(F.Settings->Pool().InUse(), 2);
  // The pool can not change under connected clients.
  {
    TCaptureLog Log;
    // This range would be valid and free of overlaps; it is refused only because two clients hold
    // addresses of the old one.
    F.Settings->SetIPPool("10.50.0.0/24");
    EXPECT_EQ(F.Settings->GetIPPool(), "10.10.0.0/29");
    EXPECT_TRUE(Log.Contains("while clients hold addresses of it"));
  }
  // The address goes back on the change from connected to not connected, so the client has to be
  // marked connected first.
  Anna.SetConnected(true);
  Anna.SetConnected(false);
  EXPECT_EQ(Anna.GetAssignedIP(), "");
  EXPECT_EQ(Anna.GetAssignedIPv4(), 0u);
  EXPECT_EQ(F.Settings->Pool().InUse(), 1);
  // The lowest free address is handed out next.
  ASSERT_TRUE(F.AddClient("carl").AssignAddress(Address, Kept));
  EXPECT_EQ(Address, "10.10.0.2/29");
}

// The bonding group of a connected client reads its classes and rules
// through the tunnel it joined for: an account answers with the ones its
// list shares, a group's accounts with their group's.
TEST(VPNClientSettings, AnAccountCarriesTheQoSClassesAndRulesOfItsList)
{
  TClientFixture F;
  TSegmentedVPNClientSettings& Group = F.AddGroup("sales");
  struct TCase
  {
    TCustomTunnel& Account;
    TClientTunnelList& List;
  };
  const TCase Cases[] = {
      {F.AddClient("anna"), *F.Settings->GetAccounts()},
      {F.AddClient("bert", Group.GetAccounts()), *Group.GetAccounts()},
  };
  for (const TCase& C : Cases)
  {
    ASSERT_NE(C.List.SharedClasses(), nullptr);
    ASSERT_NE(C.List.SharedRules(), nullptr);
    EXPECT_EQ(C.Account.GetTrafficClasses(), C.List.SharedClasses());
    EXPECT_EQ(C.Account.GetTrafficRules(), C.List.SharedRules());
  }
  // Both comparisons above would also hold if all lists shared one set of classes; this one shows
  // that the group has its own.
  EXPECT_NE(Cases[0].Account.GetTrafficClasses(), Cases[1].Account.GetTrafficClasses());
}

// The address of a client whose handshake finished belongs to its channels:
// it goes back at the supervision's first run that finds none of them in
// data mode or connecting, also when the client never counted as connected
// (its only channel dropped during the ping test). An unfinished handshake's
// address stays: its handshake returns it. The client's serial and firmware
// go with the address, except that a new handshake that proved the password
// meanwhile keeps its own serial, and gives back none when it ends.
TEST(VPNClientSettings, AnAddressGoesBackOnceNoChannelOfTheClientIsLeft)
{
  struct TCase
  {
    const char* Name;
    bool HandedToDataMode;
    TChannelStatus Before;
    bool Released;
    bool NewProof; // another handshake of the account proved the password
  };
  const TCase Cases[] = {
      {"dropped during the ping test", true, csConnectedPingTest, true, false},
      {"dropped while waiting for the peer's ping test", true, csConnectedPingTestWait, true, false},
      {"dropped once connected", true, csConnected, true, false},
      {"handshake not finished", false, csConnecting, false, false},
      {"dropped during the ping test, a new client authenticating", true, csConnectedPingTest, true, true},
  };
  // This registry is shared by the whole process and outlives the fixture of a case, so each case
  // must give back its claims; the count at the end of the loop checks that.
  TRemoteSerialClaimRegistry& Claims = TRemoteSerialClaimRegistry::Shared();
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    TClientFixture F;
    F.Settings->SetIPPool("10.10.0.0/29");
    TClientTunnel& Anna = F.AddClient("anna");
    auto* Channel = static_cast<TTunnelChannel*>(Anna.GetTunnelChannelList()->AddNewItem("laptop", true));
    ASSERT_NE(Channel, nullptr);
    Channel->Setenabled(true);
    uint32_t Now = 1000;
    TTunnelSupervisionOptions Options;
    // The supervision reads the time from Now, which stays at 1000. The channel's last activity is
    // set to the same value, so no idle time passes between the two runs and only the status
    // changes.
    Options.Tick = [&Now] { return Now; };
    Options.WANInterfaceActive = [] { return true; };
    // Connecting does nothing, so the supervision can't change the channel's state behind the
    // test's back.
    Options.Connect = [](TTunnelChannel&) {};
    TTunnelSupervision Supervision(std::move(Options));
    std::string Address;
    bool Kept = false;
    ASSERT_TRUE(Anna.AssignAddress(Address, Kept));
    // The claim stands for a handshake that has proved the password. The number it returns is
    // needed later to keep or withdraw exactly this claim, even when another one has followed.
    const uint64_t First = Claims.Claim(Anna, "CLIENT-A");
    Anna.SetRemoteFirmware("7.1");
    if (C.HandedToDataMode)
    {
      // A finished handshake keeps its claim and hands the client over to its channels. From then
      // on the supervision, not the handshake, returns address and serial.
      Claims.Keep(Anna, First);
      Anna.MarkHandedToDataMode();
    }
    Channel->SetLastActivity(Now);
    Channel->SetStatus(C.Before);
    // First run, with the channel still in the status of the case: nothing may be released yet,
    // whichever status that is.
    Supervision.CheckChannels(Anna);
    EXPECT_EQ(Anna.GetAssignedIP(), "10.10.0.2/29") << "a channel still holds it";
    EXPECT_EQ(Anna.GetRemoteSerial(), "CLIENT-A");
    // Comes between the two runs, so the account already bears the new serial when the old
    // client's address is released.
    const uint64_t Second = C.NewProof ? Claims.Claim(Anna, "CLIENT-B") : 0;
    Channel->SetStatus(csDisconnected);
    Supervision.CheckChannels(Anna);
    EXPECT_EQ(Anna.GetAssignedIP().empty(), C.Released);
    EXPECT_EQ(F.Settings->Pool().InUse(), C.Released ? 0 : 1);
    // The serial of a newer proof wins; otherwise it is gone if the address was released and
    // unchanged if not. In the last case the address goes back while "CLIENT-B" stays.
    const char* Serial = C.NewProof ? "CLIENT-B" : C.Released ? "" : "CLIENT-A";
    EXPECT_EQ(Anna.GetRemoteSerial(), Serial);
    // The firmware is left alone when a new proof exists, even though the address has been
    // released.
    EXPECT_EQ(Anna.GetRemoteFirmware(), C.Released && !C.NewProof ? "" : "7.1");
    if (C.NewProof)
    {
      // Withdrawing the newer claim must leave the serial empty and not bring back "CLIENT-A",
      // whose client has already gone.
      Claims.Withdraw(Anna, Second);
      EXPECT_EQ(Anna.GetRemoteSerial(), "") << "not the client that went";
    }
    // With the handshake unfinished, nobody else gives up the first claim, so the test does it in
    // the handshake's place.
    if (!C.HandedToDataMode)
      Claims.Withdraw(Anna, First);
    EXPECT_EQ(Claims.TunnelCount(), 0u);
  }
}

// A /30 has four addresses: network, broadcast, the appliance's and a single one for clients. Once
// anna holds it, bert gets no address and can't be enabled again either.
TEST(VPNClientSettings, AnExhaustedPoolRefusesTheNextClientAndTheEnable)
{
  TClientFixture F;
  F.Settings->SetIPPool("10.10.0.0/30");
  TClientTunnel& Anna = F.AddClient("anna");
  TClientTunnel& Bert = F.AddClient("bert");
  std::string Address;
  bool Kept = false;
  ASSERT_TRUE(Anna.AssignAddress(Address, Kept));
  EXPECT_EQ(Address, "10.10.0.2/30");
  EXPECT_FALSE(Bert.AssignAddress(Address, Kept));
  EXPECT_EQ(Bert.GetAssignedIPv4(), 0u);
  // The pool is looked at when a client is switched from disabled to enabled, so bert, enabled
  // since he was added, must be disabled first.
  Bert.Setenabled(false);
  TCaptureLog Log;
  Bert.Setenabled(true);
  EXPECT_FALSE(Bert.Getenabled());
  EXPECT_TRUE(Log.Contains("Can not enable this VPN Client as the configured Client IP pool is exhausted."));
  // One returned address is enough for the same call to succeed.
  Anna.ReleaseAddress();
  Bert.Setenabled(true);
  EXPECT_TRUE(Bert.Getenabled());
}

// Only an address the pool handed out goes back, and only once: the
// appliance's own, the network's edges, addresses outside it and a second
// release leave the counts alone.
TEST(VPNClientSettings, OnlyHandedOutAddressesGoBackToThePool)
{
  TClientAddressPool Pool;
  ASSERT_EQ(Pool.SetRange("10.10.0.0/29"), pcChanged);
  EXPECT_EQ(Pool.Available(), 5);
  uint32_t First = 0;
  uint32_t Second = 0;
  ASSERT_TRUE(Pool.Allocate(First));
  ASSERT_TRUE(Pool.Allocate(Second));
  EXPECT_EQ(IPv4ToStr(First), "10.10.0.2");
  EXPECT_EQ(IPv4ToStr(Second), "10.10.0.3");
  // In turn the network address, the appliance's own, a free one that was never handed out, the
  // broadcast address and one outside the range.
  for (const char* Stranger : {"10.10.0.0", "10.10.0.1", "10.10.0.4", "10.10.0.7", "10.20.0.2"})
  {
    SCOPED_TRACE(Stranger);
    Pool.Release(StrToIPv4Value(Stranger));
    EXPECT_EQ(Pool.InUse(), 2);
    EXPECT_EQ(Pool.Available(), 3);
  }
  Pool.Release(First);
  // The second release must not count again, or InUse would drop to 0 while Second is still held
  // and the range could be changed under it.
  Pool.Release(First);
  EXPECT_EQ(Pool.InUse(), 1);
  EXPECT_EQ(Pool.Available(), 4);
  EXPECT_EQ(Pool.SetRange(""), pcInUse);
  Pool.Release(Second);
  // The empty range is accepted only now that nothing is held. It leaves a pool without addresses,
  // so the Allocate below fails instead of handing out an old one.
  EXPECT_EQ(Pool.SetRange(""), pcChanged);
  EXPECT_EQ(Pool.Available(), 0);
  EXPECT_FALSE(Pool.Allocate(First));
  // A network larger than the map hands out what the map holds.
  ASSERT_EQ(Pool.SetRange("10.0.0.0/8"), pcChanged);
  // A /8 has 16777216 addresses, far more than the 65534 available here.
  EXPECT_EQ(Pool.Available(), 65534);
}

// Names are compared without regard to case, and against the main accounts, the groups' accounts
// and the tunnels alike, since all of them are routing targets.
TEST(VPNClientSettings, NamesAreUniqueAcrossListsAndTunnels)
{
  TClientFixture F;
  F.Tunnels.AddTunnel("branch-office");
  TSegmentedVPNClientSettings& Group = F.AddGroup("sales");
  F.AddClient("anna", Group.GetAccounts());
  F.AddClient("bert");
  const struct
  {
    const char* Name;
    TClientTunnelList* List;
    const char* Line;
  } Cases[] = {
      {"ANNA", F.Settings->GetAccounts(), "Can't create client ANNA - this client name already exists"},
      {"bert", Group.GetAccounts(), "Can't create client bert - this client name already exists"},
      {"Branch-Office", F.Settings->GetAccounts(),
       "Can not create this VPN Client as a routing target (Tunnel or VPN Client user) of that name already "
       "exists"},
  };
  for (const auto& C : Cases)
  {
    TCaptureLog Log;
    // A refused name must not leave a half-made item behind, so the count is compared as well as
    // the returned pointer.
    const int32_t Before = C.List->Count();
    EXPECT_EQ(C.List->AddNewItem(C.Name, true), nullptr) << C.Name;
    EXPECT_EQ(C.List->Count(), Before) << C.Name;
    EXPECT_TRUE(Log.Contains(C.Line)) << C.Name;
  }
  // The client is found in the group's list under another spelling, and its VLAN is the one of its
  // group.
  EXPECT_EQ(F.Settings->FindClient("Anna")->GetSegmentationVLANID(), Group.GetSegmentVLANID());
  // Renaming to a tunnel's name keeps the old name registered.
  TClientTunnel& Bert = *F.Settings->FindClient("bert");
  TCaptureLog Log;
  // The refused rename must change neither the name nor the registration. The later one to "berta"
  // swaps both together, so the old name becomes free and the new one is taken.
  Bert.SetTunnelName("branch-office");
  EXPECT_EQ(Bert.GetTunnelName(), "bert");
  EXPECT_TRUE(F.Tunnels.Targets.TargetExists("bert"));
  Bert.SetTunnelName("berta");
  EXPECT_EQ(Bert.GetTunnelName(), "berta");
  EXPECT_FALSE(F.Tunnels.Targets.TargetExists("bert"));
  EXPECT_TRUE(F.Tunnels.Targets.TargetExists("berta"));
}

TEST(VPNClientSettings, DeletingAnEnabledClientDisablesItFirst)
{
  TClientFixture F;
  F.AddClient("anna");
  // On an enabled client the first deletion only disables it and asks for one pause of 1000
  // milliseconds; the entry stays. It takes a second call to remove it and free its name.
  F.Settings->GetAccounts()->DeleteItem("anna", true);
  ASSERT_NE(F.Settings->FindClient("anna"), nullptr);
  EXPECT_FALSE(F.Settings->FindClient("anna")->Getenabled());
  EXPECT_EQ(F.Pauses, std::vector<int32_t>{1000});
  F.Settings->GetAccounts()->DeleteItem("anna", true);
  EXPECT_EQ(F.Settings->FindClient("anna"), nullptr);
  EXPECT_FALSE(F.Tunnels.Targets.TargetExists("anna"));
}

// Deleting a group would take its accounts with it, so each client that is connected or enabled
// stops it and is named in the log.
TEST(VPNClientSettings, AGroupWithEnabledOrConnectedClientsStays)
{
  TClientFixture F;
  TSegmentedVPNClientSettings& Group = F.AddGroup("sales");
  F.AddClient("anna", Group.GetAccounts()).SetConnected(true);
  F.AddClient("bert", Group.GetAccounts());
  TClientTunnel& Carl = F.AddClient("carl", Group.GetAccounts());
  // Neither enabled nor connected, so carl adds no line to the log and is deleted together with
  // the group at the end.
  Carl.Setenabled(false);
  TCaptureLog Log;
  F.Settings->GetSegmentedVPNClients()->DeleteItem("sales", true);
  EXPECT_EQ(F.Settings->GetSegmentedVPNClients()->Count(), 1);
  // The list is compared as a whole: one line per client, in the order they were added. Anna is
  // both connected and enabled but is reported only as connected.
  EXPECT_EQ(Log.Messages(), (std::vector<std::string>{
                                "Can't delete group of Segmented VPN Clients sales because it contains the "
                                "client anna which is currently connected.",
                                "Can't delete group of Segmented VPN Clients sales because it contains the "
                                "client bert which is enabled."}));
  // Ending the connection is not enough for anna, as she would still be enabled.
  F.Settings->FindClient("anna")->SetConnected(false);
  F.Settings->FindClient("anna")->Setenabled(false);
  F.Settings->FindClient("bert")->Setenabled(false);
  F.Settings->GetSegmentedVPNClients()->DeleteItem("sales", true);
  EXPECT_EQ(F.Settings->GetSegmentedVPNClients()->Count(), 0);
  EXPECT_EQ(F.Settings->FindClient("carl"), nullptr);
}

TEST(VPNClientSettings, RoutesAndDNSServersOnlyTakeWhatTheyAre)
{
  TCaptureLog Log;
  TVPNClientRoutingSettings Routing;
  TClientRouteList& Routes = *Routing.GetRoutes();
  // Add returns a position of 0 or higher for an accepted route and -1 for a refused one. IPv6
  // networks are taken here, unlike in the client pools.
  for (const char* Good : {"10.1.0.0/16", "172.16.5.0/24", "fd00:1::/64"})
    EXPECT_GE(Routes.Add(Good), 0) << Good;
  // Refused for host bits in the first, the default route, a missing prefix, two texts that are no
  // network, and a prefix above 32.
  for (const char* Bad : {"10.1.0.1/16", "0.0.0.0/0", "10.1.0.0", "net", "", "10.1.0.0/33"})
    EXPECT_EQ(Routes.Add(Bad), -1) << Bad;
  EXPECT_EQ(Routing.RouteLines(), (std::vector<std::string>{"10.1.0.0/16", "172.16.5.0/24", "fd00:1::/64"}));
  EXPECT_TRUE(Log.Contains("The route 10.1.0.1/16 is not a network in CIDR notation and was not added."));
  Routing.SetPrimaryDNS("192.0.2.53");
  // A host name is refused and the field stays empty, so DNSLines lists the primary server alone
  // rather than an empty second line.
  Routing.SetSecondaryDNS("dns.example.com");
  EXPECT_EQ(Routing.GetSecondaryDNS(), "");
  EXPECT_TRUE(Log.Contains("The DNS server dns.example.com is not an IP address"));
  EXPECT_EQ(Routing.DNSLines(), std::vector<std::string>{"192.0.2.53"});
  // Neither setting was touched above, so these are the defaults.
  EXPECT_TRUE(Routing.GetDefaultGateway());
  EXPECT_FALSE(Routing.GetAllowOverride());
}

// The flag belongs to the property's description, not to a client, so it can be checked through
// the class without making one.
TEST(VPNClientSettings, ThePasswordIsASecret)
{
  const TPropertyInfo* Password = TClientTunnel::ClassProperties().Find("password");
  ASSERT_NE(Password, nullptr);
  EXPECT_TRUE(Password->IsSecret());
}

} // namespace
} // namespace corvalin::test
