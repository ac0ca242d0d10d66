/*
 * Adds, renames, deletes and reconfigures tunnels in a list wired to fakes, and checks what this
 * leaves in the tunnel, the target registry, the statistics and the log. AddTunnel puts a tunnel
 * with a password into List; a test then calls setters on the returned reference and reads the
 * getters back, with a TCaptureLog where a refusal has to be reported. Several tables run their
 * rows in order on one tunnel, as a refused value has to leave the previous one in place. The
 * bandwidth tests set their channels first and then call UpdateChannelBandwidthTotals, because the
 * totals come from that run and not from the setters.
 */
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/tunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{

namespace
{

// GoogleTest builds a new object for each test, so each one starts with an empty list and an empty
// registry.
class TunnelListTest : public ::testing::Test, public TTunnelFixture
{
};

} // namespace

TEST_F(TunnelListTest, NewTunnelsHaveTheirDefaultsAndATarget)
{
  TTunnel& Tunnel = AddTunnel("Berlin Office");
  EXPECT_EQ(Tunnel.GetTunnelName(), "Berlin Office");
  EXPECT_EQ(Tunnel.GetObjectName(), "Berlin Office");
  EXPECT_EQ(Tunnel.GetEncodedName(), "Berlin+Office");
  EXPECT_TRUE(Tunnel.Getenabled());
  EXPECT_TRUE(Tunnel.Getmaster());
  EXPECT_TRUE(Tunnel.GetAutocreateChannels());
  EXPECT_TRUE(Tunnel.GetRequireValidFingerprint());
  EXPECT_EQ(Tunnel.GetMTU(), 1500);
  EXPECT_EQ(Tunnel.GetConnectPort(), 443);
  // The 4 belongs to a master tunnel: it is gone from the flags once HostnamesAndFlags calls
  // Setmaster(false).
  EXPECT_EQ(Tunnel.GetRouteFlags(), 4);
  EXPECT_GT(Tunnel.GetSNMPID(), 0);
  EXPECT_EQ(Tunnel.GetRoutingTargetID(), Targets.FTargets.at("berlin office"));
  // The fixture's capacity callback answers 100 MBit, which the list reports as 100000.
  EXPECT_EQ(List->GetRemainingRouterCapacity(), 100000);
  TTunnel& Second = AddTunnel("second");
  // Just the distance between the two IDs is checked, in 16 bits, so the test does not depend on
  // the number the first tunnel was given.
  EXPECT_EQ(static_cast<uint16_t>(Second.GetSNMPID() - Tunnel.GetSNMPID()), 1);
}

TEST_F(TunnelListTest, TheThousandAndFirstTunnelIsRefused)
{
  // Fills the list exactly to its limit. The ASSERT stops at the first refusal and prints the
  // index at which it came.
  for (int32_t I = 0; I < TTunnelList::MaximumTunnels; ++I)
    ASSERT_NE(List->AddNewItem("t" + std::to_string(I), false), nullptr) << I;
  TCaptureLog Captured;
  EXPECT_EQ(List->AddNewItem("one-too-many", true), nullptr);
  EXPECT_TRUE(Captured.Contains(
      "Can not create this tunnel as the maximum total of tunnels for this product (1000) is reached."));
  EXPECT_EQ(List->Count(), 1000);
}

TEST_F(TunnelListTest, NamesOfOtherRoutingTargetsAreRefused)
{
  TTunnel& Tunnel = AddTunnel("alpha");
  // This name is in the registry but not in the tunnel list, so the refusals below can come from
  // the registry alone.
  Targets.RegisterTarget("roadwarrior", ttVPNClient);
  TCaptureLog Captured;
  EXPECT_EQ(List->AddNewItem("RoadWarrior", true), nullptr);
  EXPECT_TRUE(
      Captured.Contains("Can not create this tunnel as a routing target (Tunnel or VPN Client user) of "
                        "that name already exists"));

  Captured.Clear();
  Tunnel.SetTunnelName("roadwarrior");
  EXPECT_EQ(Tunnel.GetTunnelName(), "alpha");
  EXPECT_TRUE(
      Captured.Contains("Can not rename tunnel as a routing target (Tunnel or VPN Client user) of that "
                        "name already exists"));

  // Another tunnel's name is refused even without a registry entry.
  AddTunnel("omega");
  // With the registry empty, the refusal of "OMEGA" has to come from the list itself, which must
  // compare names without regard to case.
  Targets.FTargets.clear();
  Captured.Clear();
  Tunnel.SetTunnelName("OMEGA");
  EXPECT_EQ(Tunnel.GetTunnelName(), "alpha");
  EXPECT_TRUE(Captured.Contains("Can not rename tunnel as a routing target"));
  // Puts back the entry that the clear above removed. The successful rename below moves this
  // entry, and at("alpha") would throw without it.
  Targets.RegisterTarget("alpha", ttVPNTunnel);

  const int32_t ID = Targets.FTargets.at("alpha");
  Tunnel.SetTunnelName("beta");
  EXPECT_EQ(Tunnel.GetTunnelName(), "beta");
  EXPECT_EQ(Targets.FTargets.count("alpha"), 0u);
  // The renamed tunnel keeps its routing target ID, so whatever refers to the target by number
  // stays valid.
  EXPECT_EQ(Targets.FTargets.at("beta"), ID);
  // Blank names and the same name change nothing; a new letter case renames.
  Tunnel.SetTunnelName("   ");
  Tunnel.SetTunnelName("beta");
  EXPECT_EQ(Tunnel.GetTunnelName(), "beta");
  Tunnel.SetTunnelName("Beta");
  EXPECT_EQ(Tunnel.GetTunnelName(), "Beta");
  Captured.Clear();
  Tunnel.SetTunnelName("no;way");
  EXPECT_EQ(Tunnel.GetTunnelName(), "Beta");
  EXPECT_TRUE(Captured.Contains("The tunnel name supplied contains illegal characters."));
}

TEST_F(TunnelListTest, DeletingDisablesFirstAndWaitsForTheDisconnect)
{
  TTunnel& Tunnel = AddTunnel("gamma");
  // Deleting an enabled tunnel switches it off and pauses once for 1000 ms, but leaves it in the
  // list. A further call is needed to remove it.
  List->DeleteItem("gamma", true);
  ASSERT_EQ(List->FindTunnel("gamma"), &Tunnel);
  EXPECT_FALSE(Tunnel.Getenabled());
  EXPECT_EQ(Pauses, std::vector<int32_t>{1000});

  TCaptureLog Captured;
  Tunnel.SetConnected(true);
  EXPECT_FALSE(Tunnel.CanDelete());
  // The tunnel is disabled by now, so the connection is the one thing left that holds the deletion
  // back.
  List->DeleteItem("gamma", true);
  EXPECT_TRUE(Captured.Contains("Can't delete tunnel gamma while it's still connected."));
  ASSERT_EQ(List->FindTunnel("gamma"), &Tunnel);

  Tunnel.SetConnected(false);
  EXPECT_TRUE(Tunnel.CanDelete());
  // Disabled and disconnected, the tunnel really goes, and "GAMMA" finds it in spite of the letter
  // case. The reference Tunnel is not used after this.
  List->DeleteItem("GAMMA", true);
  EXPECT_EQ(List->FindTunnel("gamma"), nullptr);
  EXPECT_EQ(Statistics.Deleted, std::vector<std::string>{"1001|gamma"});
  EXPECT_EQ(Targets.FTargets.count("gamma"), 0u);
  // The name is no longer in the list; the call just has to return.
  List->DeleteItem("gamma", true);
}

TEST_F(TunnelListTest, PasswordsAreCheckedAndNeverLogged)
{
  TCaptureLog Captured;
  // Added directly and not through AddTunnel, which would set a password.
  auto* Tunnel = static_cast<TTunnel*>(List->AddNewItem("delta", true));
  // Switched off first so that the next call is a real attempt to enable the tunnel.
  Tunnel->Setenabled(false);
  Tunnel->Setenabled(true);
  EXPECT_FALSE(Tunnel->Getenabled());
  EXPECT_TRUE(Captured.Contains("[VPN] [delta] Tunnel can not be enabled because no password has been set."));

  // 63 characters are the most a password may have, so these two lie on either side of the limit.
  const std::string Longest(63, 'p');
  const std::string TooLong(64, 'p');
  struct TCase
  {
    // Stored is what the tunnel holds after the attempt. A refused password leaves the one before
    // it, so the "s3cret-1" in the three refused rows comes from the first row, and the order of
    // the rows matters. A null Message marks an accepted password.
    std::string Password;
    std::string Stored;
    const char* Message;
  };
  const TCase Cases[] = {
      {"s3cret-1", "s3cret-1", nullptr},
      {"", "s3cret-1", "The tunnel password for the tunnel delta may not be empty."},
      {TooLong, "s3cret-1", "The tunnel password for the tunnel delta contains illegal characters"},
      {"semi;colon", "s3cret-1", "The tunnel password for the tunnel delta contains illegal characters"},
      {Longest, Longest, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    Captured.Clear();
    Tunnel->Setpassword(Case.Password);
    EXPECT_EQ(Tunnel->Getpassword(), Case.Stored) << Case.Password;
    if (Case.Message)
    {
      EXPECT_TRUE(Captured.Contains(Case.Message)) << Case.Password;
    }
    // An empty string is contained in every text, so the empty password would fail this check
    // without a leak. A control character is looked for in its place.
    EXPECT_FALSE(Captured.Contains(Case.Password.empty() ? "\x01" : Case.Password)) << Case.Password;
  }
  // The same call that was refused at the start works now that a password is stored.
  Tunnel->Setenabled(true);
  EXPECT_TRUE(Tunnel->Getenabled());
}

TEST_F(TunnelListTest, HostnamesAndFlags)
{
  TTunnel& Tunnel = AddTunnel("epsilon");
  const std::pair<const char*, const char*> Hosts[] = {{"hub.example.com", "hub.example.com"},
                                                       {"192.0.2.7", "192.0.2.7"},
                                                       {"not a host!", "192.0.2.7"},
                                                       {"", ""}};
  for (auto [Value, Stored] : Hosts)
  {
    Tunnel.Sethostname(Value);
    EXPECT_EQ(Tunnel.Gethostname(), Stored) << Value;
  }
  Tunnel.SetPushRoutes(true);
  EXPECT_EQ(Tunnel.GetRouteFlags(), 4 | 0x80);
  Tunnel.Setmaster(false);
  Tunnel.SetAcceptRoutes(true);
  // Leaving master mode drops the 4, the 0x80 from pushing routes stays, and accepting routes adds
  // 0x40, which makes 0xC0.
  EXPECT_EQ(Tunnel.GetRouteFlags(), 0x80 | 0x40);

  Tunnel.SetMinimumConnectedChannels(-1);
  EXPECT_EQ(Tunnel.GetMinimumConnectedChannels(), 0);
  Tunnel.SetMinimumConnectedChannels(9);
  EXPECT_EQ(Tunnel.GetMinimumConnectedChannels(), 9);
  // 101 and -1 lie just outside the range 0 to 100 and leave the score at 0, while 100 itself is
  // accepted below.
  Tunnel.SetMinimumBackupScore(101);
  Tunnel.SetMinimumBackupScore(-1);
  EXPECT_EQ(Tunnel.GetMinimumBackupScore(), 0);
  Tunnel.SetMinimumBackupScore(100);
  EXPECT_EQ(Tunnel.GetMinimumBackupScore(), 100);
}

TEST_F(TunnelListTest, ReconnectAndDisconnectForgetThePeer)
{
  TTunnel& Tunnel = AddTunnel("zeta");
  std::vector<bool> EnabledDuringPause;
  // The hook runs inside the reconnect's pause, the one moment at which the tunnel can be seen
  // switched off.
  OnPause = [&] { EnabledDuringPause.push_back(Tunnel.Getenabled()); };
  const int32_t Changes = Tunnel.GetChangeCount();
  Tunnel.SetReconnect(true);
  EXPECT_EQ(EnabledDuringPause, std::vector<bool>{false});
  EXPECT_TRUE(Tunnel.Getenabled());
  // Switching the tunnel off and on for a reconnect must not count as a change, although enabled
  // was altered twice.
  EXPECT_EQ(Tunnel.GetChangeCount(), Changes);

  Tunnel.SetConnected(true);
  Tunnel.SetRemoteSerial("12345678901234");
  Tunnel.SetRemoteFirmware("9.1");
  EXPECT_TRUE(Tunnel.GetReadConnected());
  EXPECT_GT(Tunnel.GetConnectedSince(), 0.0);
  Tunnel.SetConnected(false);
  EXPECT_EQ(Tunnel.GetRemoteSerial(), "");
  EXPECT_EQ(Tunnel.GetRemoteFirmware(), "");
  EXPECT_EQ(Tunnel.GetRemoteCapacity(), 0);
}

namespace
{

// ToWAN and FromWAN are the channel's maximum bandwidths. The Setup lambda below sets half of
// ToWAN as the current bandwidth.
struct TChannelSetup
{
  TChannelStatus Status;
  uint32_t ToWAN;
  uint32_t FromWAN;
  int32_t StabilitySamples; // zero samples folded in
};

} // namespace

TEST_F(TunnelListTest, BandwidthTotalsSumTheConnectedChannels)
{
  TTunnel& Tunnel = AddTunnel("eta", {"a", "b", "c"});
  auto Setup = [&](const char* Name, TChannelSetup Setup)
  {
    TTunnelChannel& C = Channel(Tunnel, Name);
    for (int32_t I = 0; I < Setup.StabilitySamples; ++I)
      C.SetPacketLossAndLinkStability(0, 0);
    C.SetStatus(Setup.Status);
    C.SetMaxBandwidthToWAN(Setup.ToWAN);
    C.SetMaxBandwidthFromWAN(Setup.FromWAN);
    C.SetCurrentBandwidthToWAN(Setup.ToWAN / 2);
    return C.GetLinkStability();
  };
  // 17 zero samples give a stability of 75, 18 give 74.
  EXPECT_EQ(Setup("a", {csConnected, 1000, 2000, 17}), 75);
  EXPECT_EQ(Setup("b", {csConnected, 3000, 500, 18}), 74);
  // This channel has the highest figures but is too slow, so it must not count. If it did, the
  // totals to WAN would read 13000 and not 4000.
  Setup("c", {csConnectedTooSlow, 9000, 9000, 0});
  Tunnel.UpdateChannelBandwidthTotals();

  EXPECT_EQ(Tunnel.GetTotalChannelBandwidthToWAN(), 4000u);
  EXPECT_EQ(Tunnel.GetTotalChannelBandwidthFromWAN(), 2500u);
  EXPECT_EQ(Tunnel.GetCurrentTotalToWAN(), 2000u);
  // The fastest channel is picked for each direction on its own: "b" with 3000 to WAN, "a" with
  // 2000 from WAN.
  EXPECT_EQ(Tunnel.GetFastestChannelBandwidthToWAN(), 3000u);
  EXPECT_EQ(Tunnel.GetFastestChannelBandwidthFromWAN(), 2000u);
  // Stability 74 counts towards the totals, not towards the fastest reliable.
  EXPECT_EQ(Tunnel.GetFastestReliableChannelBandwidthToWAN(), 1000u);
  EXPECT_EQ(Tunnel.GetFastestReliableChannelBandwidthFromWAN(), 2000u);
  // Weighted sums 750 + 2220 to WAN, 1500 + 370 from WAN, smoothed from 0.
  EXPECT_EQ(Tunnel.GetTotalReliableChannelBandwidthToWAN(), 2970u / 8);
  // One run moves the smoothed value an eighth of the way, in whole numbers: 2970 / 8 is 371 to
  // WAN, and 1870 / 8 is 233 from WAN.
  EXPECT_EQ(Tunnel.GetTotalReliableChannelBandwidthFromWAN(), 1870u / 8);
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthToWAN(), 100000);
  EXPECT_TRUE(List->TakeTotalsChanged());

  Tunnel.SetBandwidthCapToWAN(5000);
  Tunnel.SetRemoteSerial("00-00000-00001");
  // This serial yields no capacity. The 0 must mean "unknown" and not limit the tunnel to nothing,
  // as the 100000 from WAN below shows.
  EXPECT_EQ(Tunnel.GetRemoteCapacity(), 0);
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthToWAN(), 5000);
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthFromWAN(), 100000);
  // A peer of a smaller model lowers the limit.
  Tunnel.SetRemoteSerial("01-10010-0000000001");
  EXPECT_EQ(Tunnel.GetRemoteCapacity(), 30000);
  Tunnel.UpdateChannelBandwidthTotals();
  // The smallest limit wins in each direction: the cap of 5000 against 30000 to WAN, and 30000
  // against 100000 from WAN, where no cap is set.
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthToWAN(), 5000);
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthFromWAN(), 30000);
  EXPECT_TRUE(List->TakeTotalsChanged());

  // None connected: every total 0, the smoothers move towards 0.
  const uint32_t Reliable = Tunnel.GetTotalReliableChannelBandwidthToWAN();
  for (const char* Name : {"a", "b"})
    Channel(Tunnel, Name).SetStatus(csDisconnecting);
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetTotalChannelBandwidthToWAN(), 0u);
  EXPECT_EQ(Tunnel.GetFastestChannelBandwidthToWAN(), 0u);
  // The reliable total reads 0 after a single run and does not fall by an eighth at a time. The
  // next line makes sure it was above 0 before.
  EXPECT_EQ(Tunnel.GetTotalReliableChannelBandwidthToWAN(), 0u);
  EXPECT_GT(Reliable, 0u);
  EXPECT_TRUE(List->TakeTotalsChanged());
}

TEST_F(TunnelListTest, ATunnelWithoutChannelsKeepsItsReliableTotals)
{
  TTunnel& Tunnel = AddTunnel("theta");
  // Had the run worked out the remaining bandwidth, it would read 700. The 0 shows that a tunnel
  // without channels is passed over.
  Tunnel.SetBandwidthCapToWAN(700);
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthToWAN(), 0);
  EXPECT_FALSE(List->GetTotalsChanged());
}

TEST_F(TunnelListTest, TheChannelListLockSkipsARun)
{
  TTunnel& Tunnel = AddTunnel("iota", {"a"});
  Channel(Tunnel, "a").SetStatus(csConnected);
  Channel(Tunnel, "a").SetMaxBandwidthToWAN(100);
  std::thread Holder;
  {
    // Another thread holds the iteration lock while the update runs.
    std::atomic<bool> Locked{false}, Release{false};
    Holder = std::thread(
        [&]
        {
          // GetFirst takes the list's lock and EndIteration gives it back, so the thread holds it
          // for the whole wait in between.
          Tunnel.GetTunnelChannelList()->GetFirst();
          Locked = true;
          while (!Release)
            std::this_thread::yield();
          Tunnel.GetTunnelChannelList()->EndIteration();
        });
    // Without this wait the update could run before the lock is taken, and the test would prove
    // nothing.
    while (!Locked)
      std::this_thread::yield();
    // The update has to give up at once when the list is locked. If it waited for the lock, the
    // test would hang, as Release is set further down.
    Tunnel.UpdateChannelBandwidthTotals();
    EXPECT_EQ(Tunnel.GetTotalChannelBandwidthToWAN(), 0u);
    Release = true;
    Holder.join();
  }
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetTotalChannelBandwidthToWAN(), 100u);
}

TEST_F(TunnelListTest, SegmentationTextsBecomeVLANIDs)
{
  TTunnel& Tunnel = AddTunnel("kappa");
  // The rows run in order on one tunnel. Numbers outside the range, such as 4096 and -1, keep the
  // 12 from before, while a text that is not a number sets 0: "abc" replaces 4095, and "7x" does
  // not count as 7.
  const std::pair<const char*, int32_t> Cases[] = {{"12", 12}, {"4096", 12}, {"-1", 12}, {"4095", 4095},
                                                   {"abc", 0}, {"300", 300}, {"", 0},    {"7x", 0}};
  for (auto [Text, VLAN] : Cases)
  {
    Tunnel.SegmentationIDChanged(Text);
    EXPECT_EQ(Tunnel.GetSegmentationVLANID(), VLAN) << Text;
  }
}

} // namespace corvalin::test
