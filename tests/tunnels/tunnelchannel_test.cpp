/*
 * Drives one tunnel channel through its setters and compares the getters with worked numbers or
 * with a small reference model. A new fixture object for each test supplies a tunnel called hub
 * with the channel dsl, so no channel state passes between tests. What a call causes elsewhere is
 * checked in what the fixture and a TCaptureLog record: statistics posts, deletions, pauses and
 * log lines. Time comes from the global TickCount100ms, which a test must store before the call
 * whose time stamp it checks. Several tests build on the values left by their earlier steps, so
 * their order matters.
 */
#include "appliance/tickcount.h"
#include "tests/support/capturelog.h"
#include "tests/support/seededrandom.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/latencyestimate.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvalin::test
{

namespace
{

class TunnelChannelTest : public ::testing::Test, public TTunnelFixture
{
protected:
  // Hub has to stay declared before Dsl: members are initialised in order of declaration, and Dsl
  // is looked up in the tunnel that Hub refers to.
  TTunnel& Hub = AddTunnel("hub", {"dsl"});
  TTunnelChannel& Dsl = Channel(Hub, "dsl");
};

// Compares whole entries, not parts of them. An entry joins tunnel, channel, property and value
// with bars, and the property name is encoded as in a URL, so a space reads "+" and brackets read
// "%28" and "%29".
bool Has(const std::vector<std::string>& Lines, const std::string& Line)
{
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

} // namespace

TEST_F(TunnelChannelTest, NewChannelsFollowTheirTunnelsRole)
{
  TTunnel& Node = AddTunnel("node");
  // The role is set before the channel is added, because a new channel takes its enabled state
  // from it: lte starts disabled here, while dsl under the unchanged hub starts enabled.
  Node.Setmaster(false);
  Node.GetTunnelChannelList()->AddNewItem("lte", true);
  EXPECT_TRUE(Dsl.Getenabled());
  EXPECT_FALSE(Channel(Node, "lte").Getenabled());
  EXPECT_EQ(Dsl.GetChannelName(), "dsl");
  EXPECT_EQ(Dsl.GetOwningTunnel(), &Hub);
  EXPECT_EQ(Dsl.GetStatus(), csDisconnected);
  EXPECT_EQ(Dsl.GetLinkStability(), 100);
  EXPECT_EQ(Dsl.GetMaxLatency(), 1000u);
  EXPECT_EQ(Dsl.GetOptimalLatencyBelow(), 250u);
  EXPECT_EQ(Dsl.GetRecordMode(), 3);
  EXPECT_TRUE(Dsl.GetDataEncryption());
  EXPECT_TRUE(Dsl.GetAllowSessionResume());
  EXPECT_TRUE(Has(Statistics.Posts, "hub|dsl|Status|Disconnected"));
}

TEST_F(TunnelChannelTest, CostAcceptsOnlyZeroToHundred)
{
  // The order of the pairs matters. 50 is stored first so that the refused 101 and -1 can be seen
  // to leave it in place; 100 and 0 then show that both ends of the range are accepted.
  const std::pair<int32_t, int32_t> Cases[] = {{50, 50}, {101, 50}, {-1, 50}, {100, 100}, {0, 0}};
  for (auto [Value, Stored] : Cases)
  {
    Dsl.SetCost(Value);
    EXPECT_EQ(Dsl.GetCost(), Stored) << Value;
  }
}

TEST_F(TunnelChannelTest, EnabledIsNoConfigurationChangeButBackupIs)
{
  const int32_t Before = Dsl.GetChangeCount();
  // The channel starts enabled, so this is a real change of state and still leaves the change
  // count as it was.
  Dsl.Setenabled(false);
  EXPECT_EQ(Dsl.GetChangeCount(), Before);
  Dsl.Setbackup(true);
  EXPECT_GT(Dsl.GetChangeCount(), Before);
}

TEST_F(TunnelChannelTest, LatencyLimitsAndProbeIntervalsAreClamped)
{
  // A value that is too low reads back as 1000 and not as the lower limit, since 700 is accepted
  // further down. A value that is too high is cut to the upper limit, 9000 to 5000.
  Dsl.SetMaxLatency(200);
  EXPECT_EQ(Dsl.GetMaxLatency(), 1000u);
  Dsl.SetMaxLatency(9000);
  EXPECT_EQ(Dsl.GetMaxLatency(), 5000u);
  Dsl.SetMaxLatency(700);
  EXPECT_EQ(Dsl.GetMaxLatency(), 700u);
  EXPECT_TRUE(Has(Statistics.Posts, "hub|dsl|Maximum+allowed+latency+%28ms%29|700"));

  const std::pair<uint32_t, uint32_t> Optimal[] = {{0, 5}, {4, 5}, {2501, 2500}, {300, 300}};
  for (auto [Value, Stored] : Optimal)
  {
    Dsl.SetOptimalLatencyBelow(Value);
    EXPECT_EQ(Dsl.GetOptimalLatencyBelow(), Stored) << Value;
  }

  const std::pair<uint32_t, uint32_t> Intervals[] = {{5, 10}, {40000, 36000}, {500, 500}};
  for (auto [Value, Stored] : Intervals)
  {
    Dsl.SetProbeInterval(Value);
    EXPECT_EQ(Dsl.GetProbeInterval(), Stored) << Value;
  }
  // The upper limit of the probe interval depends on the status: the same 40000 that gave 36000
  // above gives 3000 while the channel is too slow.
  Dsl.SetStatus(csConnectedTooSlow);
  Dsl.SetProbeInterval(40000);
  EXPECT_EQ(Dsl.GetProbeInterval(), 3000u);
}

TEST_F(TunnelChannelTest, AutotunedOptimalLatencyStaysBelowThreeQuartersOfTheMaximum)
{
  // Estimate started at 100: time-out round(1.3 x 100 + 6 x 50) = 430.
  Dsl.AutotuneOptimalLatency();
  EXPECT_EQ(Dsl.GetOptimalLatencyBelow(), 505u);
  Dsl.GetFinetuning()->SetOptimalLatencyMultiplierText("5");
  Dsl.AutotuneOptimalLatency();
  EXPECT_EQ(Dsl.GetOptimalLatencyBelow(), 750u); // 1000 div 2 + 1000 div 4
  // With this maximum the three-quarter bound would be 2500 + 1250 = 3750, so the 1000 expected
  // below is not set by that bound.
  Dsl.SetMaxLatency(5000);
  Dsl.AutotuneOptimalLatency();
  EXPECT_EQ(Dsl.GetOptimalLatencyBelow(), 1000u);
}

TEST_F(TunnelChannelTest, StatusChangesLogPostAndFoldInAZeroSample)
{
  TCaptureLog Captured;
  TickCount100ms.store(77);
  // Gives the status change something to clear: the loss of 4 must be back at 0 after it, while a
  // stability sample of 100 leaves the average at 100.
  Dsl.SetPacketLossAndLinkStability(4, 100);
  Dsl.SetStatus(csConnecting);
  EXPECT_EQ(Dsl.GetStatus(), csConnecting);
  EXPECT_EQ(Dsl.GetStatusChangeTick(), 77u);
  EXPECT_EQ(Dsl.GetPacketLoss(), 0);
  // A zero sample takes one sixtieth off the average: 100 x 59 / 60 = 98.333, which reads as 98.
  EXPECT_EQ(Dsl.GetLinkStability(), 98);
  EXPECT_NEAR(Dsl.GetLinkStabilityAverage(), 98.333, 0.001);
  EXPECT_TRUE(Captured.Contains("[VPN] [hub] [dsl] Status changed to Connecting"));
  EXPECT_TRUE(Has(Statistics.Posts, "hub|dsl|Status|Connecting"));
  EXPECT_TRUE(Has(Statistics.Posts, "hub|dsl|Link+stability+%28percent%29|98"));

  Captured.Clear();
  const size_t Posts = Statistics.Posts.size();
  // Setting the status the channel already has must neither log nor post, and it must not fold in
  // a sample either.
  Dsl.SetStatus(csConnecting);
  EXPECT_TRUE(Captured.Entries().empty());
  EXPECT_EQ(Statistics.Posts.size(), Posts);

  struct TCase
  {
    TChannelStatus Status;
    const char* Text;
    int32_t Stability;
  };
  // Only Error and Disconnecting fold in another zero sample.
  const TCase Cases[] = {{csConnectedPingTest, "ConnectedPingtest", 98},
                         {csConnectedPingTestWait, "ConnectedPingTestWait", 98},
                         {csConnected, "Connected", 98},
                         {csConnectedTooSlow, "csConnectedTooSlow", 98},
                         {csConnectedStalled, "ConnectedStalled", 98},
                         {csError, "Error", 97},
                         {csDisconnecting, "Disconnecting", 95},
                         {csDisconnected, "Disconnected", 95}};
  // The stability carries over from row to row, so the rows can't be reordered freely. Error takes
  // 98.333 x 59 / 60 = 96.69, read as 97, and Disconnecting takes that to 95.08, read as 95.
  for (const TCase& Case : Cases)
  {
    Dsl.SetStatus(Case.Status);
    EXPECT_TRUE(Captured.Contains(std::string("Status changed to ") + Case.Text)) << Case.Text;
    EXPECT_EQ(Dsl.GetLinkStability(), Case.Stability) << Case.Text;
  }
}

TEST_F(TunnelChannelTest, StabilityWarningsFollowTheFineTuning)
{
  TCaptureLog Captured;
  Dsl.SetPacketLossAndLinkStability(3, 0);
  EXPECT_EQ(Dsl.GetPacketLoss(), 3);
  EXPECT_EQ(Dsl.GetLinkStability(), 98);
  EXPECT_FALSE(Captured.Contains("link stability of only"));
  for (int32_t I = 0; I < 30; ++I)
    Dsl.SetPacketLossAndLinkStability(0, 0);
  // With the sample above these are 31 zero samples, which bring the average to about 59. The 18th
  // gives 73.9, read as 74, the first reading below 75 and the one quoted in the warning.
  EXPECT_LT(Dsl.GetLinkStability(), 75);
  EXPECT_TRUE(
      Captured.Contains("[VPN] [hub] [dsl] Channel has a link stability of only 74%. Link may be faulty."));

  Captured.Clear();
  // No stability can be below 0, so this limit silences the warning although the readings go on
  // falling.
  Dsl.GetFinetuning()->SetWarnIfLinkStabilityBelow(0);
  for (int32_t I = 0; I < 30; ++I)
    Dsl.SetPacketLossAndLinkStability(0, 0);
  EXPECT_FALSE(Captured.Contains("link stability of only"));

  // With the checks off a sample of 10 is not folded in; the reading and its average both go back
  // to 100.
  Dsl.GetFinetuning()->SetLinkstabilityChecks(false);
  Dsl.SetPacketLossAndLinkStability(0, 10);
  EXPECT_EQ(Dsl.GetLinkStability(), 100);
  EXPECT_EQ(Dsl.GetLinkStabilityAverage(), 100.0);
}

// The tick sets every channel's bandwidths, mostly the same again into an
// estimate whose mean no longer moves; the setters then write nothing.
// Whatever they skip, every reading must be what setting each sample would
// give: random runs of samples (long idle ones among them, where the mean
// settles where the eighth-steps no longer move it; an idle channel's probe
// every tenth tick) and resets, which publish a mean of 0 beside an estimate
// that stays.
TEST_F(TunnelChannelTest, BandwidthsSetAgainReadAsIfEverySampleWasTaken)
{
  TTunnelChannel& Lte = Channel(AddTunnel("node", {"lte"}), "lte");
  const uint32_t Samples[] = {0, 0, 0, 1, 3, 7, 8, 9, 100, 5000, 4000000000u};
  // The reference for one direction: it folds in every sample without skipping, using the same
  // update function and a starting estimate of mean 100 and deviation 50.
  struct TModel
  {
    uint32_t Current = 0;
    TLatencyEstimate Estimate{100, 50};
    int32_t Published = 0;
    void Set(uint32_t Value)
    {
      Current = Value;
      Published = UpdateLatencyEstimate(Estimate, Value);
    }
  } To, From;
  TSeededRandom Random(11);
  for (int Run = 0; Run < 400; ++Run)
  {
    // One number picks the kind of run: 0 resets first, below 10 both directions get the same
    // value, and from 15 on the samples are sparse probes.
    const uint32_t Action = Random.NextInRange(0, 19);
    if (Action == 0)
    {
      Lte.ResetMeasurements();
      To.Set(0);
      From.Set(0);
      // Set(0) has already moved the estimates by one sample; only the published means are forced
      // to 0, so the next sample continues from the kept estimates.
      To.Published = From.Published = 0;
    }
    const uint32_t ToValue = Samples[Random.NextInRange(0, std::size(Samples) - 1)];
    const uint32_t FromValue = Action < 10 ? ToValue : Samples[Random.NextInRange(0, std::size(Samples) - 1)];
    const bool Probing = Action >= 15;
    for (uint32_t Tick = Random.NextInRange(1, 40); Tick-- > 0;)
    {
      // In a probing run the two directions get their values five ticks apart, at countdown values
      // ending in 0 and in 5, and zeros in between.
      const uint32_t ToNow = Probing && Tick % 10 != 0 ? 0 : ToValue;
      const uint32_t FromNow = Probing && Tick % 10 != 5 ? 0 : FromValue;
      Lte.SetCurrentBandwidthToWAN(ToNow);
      Lte.SetCurrentBandwidthFromWAN(FromNow);
      To.Set(ToNow);
      From.Set(FromNow);
      ASSERT_EQ(Lte.GetCurrentBandwidthToWAN(), To.Current) << "run " << Run;
      ASSERT_EQ(Lte.GetSmoothedBandwidthToWAN(), To.Published) << "run " << Run;
      ASSERT_EQ(Lte.GetCurrentBandwidthFromWAN(), From.Current) << "run " << Run;
      ASSERT_EQ(Lte.GetSmoothedBandwidthFromWAN(), From.Published) << "run " << Run;
    }
  }
}

TEST_F(TunnelChannelTest, MeasurementsAreSmoothedAndResetOnADrop)
{
  Dsl.SetCurrentBandwidthToWAN(900);
  EXPECT_EQ(Dsl.GetCurrentBandwidthToWAN(), 900u);
  EXPECT_EQ(Dsl.GetSmoothedBandwidthToWAN(), 200); // 100 + 800 / 8
  Dsl.SetCurrentBandwidthFromWAN(20);
  // Smoothing works downwards too: 100 - 80 / 8 = 90. The latency below follows the same step, 100
  // + 80 / 8 = 110.
  EXPECT_EQ(Dsl.GetSmoothedBandwidthFromWAN(), 90);
  Dsl.SetLatency(180);
  EXPECT_EQ(Dsl.GetSmoothedLatency(), 110);
  Dsl.SetStatus(csConnected);
  Dsl.ResetMeasurements();
  EXPECT_EQ(Dsl.GetStatus(), csDisconnecting);
  EXPECT_EQ(Dsl.GetCurrentBandwidthToWAN(), 0u);
  EXPECT_EQ(Dsl.GetCurrentBandwidthFromWAN(), 0u);
  EXPECT_EQ(Dsl.GetSmoothedBandwidthToWAN(), 0);
  EXPECT_EQ(Dsl.GetLatency(), 0u);
  // A smoothed latency of 0 restarts the estimate from the next sample.
  Dsl.ResetLatencyAverage(0);
  Dsl.SetLatency(0);
  EXPECT_EQ(Dsl.GetSmoothedLatency(), 0);
  // An ordinary eighth-step would give 0 + 40 / 8 = 5; a mean of 40 proves that the estimate was
  // restarted.
  Dsl.SetLatency(40);
  EXPECT_EQ(Dsl.GetLatencyEstimate().Mean, 40);
}

TEST_F(TunnelChannelTest, AutotuningSwitchesRestartProbingUnlessASpeedTestRuns)
{
  TickCount100ms.store(500);
  Dsl.SetBandwidthAutotuning(false);
  EXPECT_EQ(Dsl.GetLastProbeTime(), 500u);
  EXPECT_EQ(Dsl.GetProbeInterval(), 50u);
  Dsl.SetSpeedTestRunning(true);
  TickCount100ms.store(600);
  // The new minimum is stored during the speed test, but the probe time stays at 500 instead of
  // moving to 600.
  Dsl.SetMinBandwidthToWAN(300);
  EXPECT_EQ(Dsl.GetMinBandwidthToWAN(), 300u);
  EXPECT_EQ(Dsl.GetLastProbeTime(), 500u);
}

TEST_F(TunnelChannelTest, SecurityNamesTheRecordMode)
{
  // Record modes 0 and 1 ignore the cipher text altogether; from the other modes tested here the
  // block size is derived, 16 KB for 2 and 1 MB for 4.
  EXPECT_EQ(TTunnelChannel::SecurityText(1, "TLS 1.2 AES"), "Unencrypted");
  EXPECT_EQ(TTunnelChannel::SecurityText(0, "TLS 1.2 AES"), "Unencrypted");
  EXPECT_EQ(TTunnelChannel::SecurityText(2, "TLS 1.2 AES"),
            "Encrypted using TLS 1.2 AES; TLS Blocksize of 16 KB");
  EXPECT_EQ(TTunnelChannel::SecurityText(4, "X"), "Encrypted using X; TLS Blocksize of 1 MB");
}

TEST_F(TunnelChannelTest, DeletionDisablesFirstAndRefusesConnectedChannels)
{
  TCaptureLog Captured;
  TTunnelChannelList& Channels = *Hub.GetTunnelChannelList();
  Dsl.SetStatus(csConnected);
  Channels.DeleteItem("dsl", true);
  EXPECT_TRUE(Captured.Contains("Can't delete channel dsl while it's still connected."));
  EXPECT_TRUE(Dsl.Getenabled());

  Dsl.SetStatus(csDisconnected);
  // Being disconnected is not enough, as the channel is still enabled. The first request therefore
  // disables it and pauses, and a second one is needed to remove it.
  EXPECT_FALSE(Dsl.CanDelete());
  Channels.DeleteItem("dsl", true);
  ASSERT_EQ(Channels.FindChannel("dsl"), &Dsl);
  EXPECT_FALSE(Dsl.Getenabled());
  // Exactly one pause also shows that the request refused above did not wait.
  EXPECT_EQ(Pauses, std::vector<int32_t>{1000});
  EXPECT_TRUE(Dsl.CanDelete());

  // The name is found regardless of case, and the deletion is reported under the stored spelling.
  // Dsl must not be used after this call, because its channel has left the list.
  Channels.DeleteItem("DSL", true);
  EXPECT_EQ(Channels.FindChannel("dsl"), nullptr);
  EXPECT_TRUE(Has(Statistics.Deleted, "1011|hub|dsl"));
  // An unknown name has no expectation of its own; the call just has to return.
  Channels.DeleteItem("nothing", true);
}

TEST_F(TunnelChannelTest, ReconnectDisablesForASecond)
{
  std::vector<bool> EnabledDuringPause;
  // The hook samples the state in the middle of SetReconnect, the one moment when the channel can
  // be seen disabled, since it is enabled again on return.
  OnPause = [&] { EnabledDuringPause.push_back(Dsl.Getenabled()); };
  Dsl.SetReconnect(true);
  EXPECT_EQ(EnabledDuringPause, std::vector<bool>{false});
  EXPECT_TRUE(Dsl.Getenabled());
  Dsl.Setenabled(false);
  // Reconnecting a disabled channel must not enable it, and it causes no further pause.
  Dsl.SetReconnect(true);
  EXPECT_EQ(EnabledDuringPause.size(), 1u);
  EXPECT_FALSE(Dsl.Getenabled());
}

TEST_F(TunnelChannelTest, NamesMustBeValid)
{
  TCaptureLog Captured;
  Dsl.SetChannelName("bad;name");
  EXPECT_EQ(Dsl.GetChannelName(), "dsl");
  EXPECT_TRUE(Captured.Contains("The channel name supplied contains illegal characters."));
  Hub.GetTunnelChannelList()->AddNewItem("lte", true);
  // The names differ only in case, which counts as a duplicate within the tunnel.
  Channel(Hub, "lte").SetChannelName("DSL");
  EXPECT_EQ(Channel(Hub, "lte").GetChannelName(), "lte");
  EXPECT_TRUE(Captured.Contains("[VPN] [hub] [lte] A channel named DSL exists already."));
  Dsl.SetChannelName("dsl 2");
  EXPECT_EQ(Dsl.GetChannelName(), "dsl 2");
  EXPECT_EQ(Dsl.GetEncodedName(), "dsl+2");
}

} // namespace corvalin::test
