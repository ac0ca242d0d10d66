/*
 * Drives the periodic check of a tunnel's channels with a clock and a WAN state set by the test.
 * CheckChannels looks at status, latency, idle time and configuration, then moves channels to
 * csDisconnecting or hands them to the Connect callback, which here notes the name and sets
 * csConnecting. It also stores the number of connected channels, and whether there is one, in the
 * tunnel. Each test sets the state, calls Check and compares the channels' statuses, the names in
 * Connected and the log. State carries over from one check to the next, so tests with several
 * rounds reset what the round before has changed.
 */
#include "tunnels/tunnelsupervision.h"

#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class TunnelSupervisionTest : public ::testing::Test, public test::TTunnelFixture
{
protected:
  TunnelSupervisionTest()
  {
    TTunnelSupervisionOptions o;
    // The callbacks read the fixture's members at each call, so a test moves time or takes the WAN
    // down by assigning Now or WANUp.
    o.Tick = [this] { return Now; };
    o.WANInterfaceActive = [this] { return WANUp; };
    o.Connect = [this](TTunnelChannel& Channel)
    {
      Connected.push_back(Channel.GetChannelName());
      // Leaves the channel as a started connection would, so that the next check does not connect
      // it a second time.
      Channel.SetStatus(csConnecting);
    };
    Supervision = std::make_unique<TTunnelSupervision>(std::move(o));
    // The master side does not connect by itself, as the "hub side" case below shows, so the
    // tunnel has to be the other side.
    Site.Setmaster(false);
    Site.Sethostname("hub.example");
    for (const char* name : {"dsl", "lte", "sat"})
    {
      TTunnelChannel& c = Channel(Site, name);
      c.Setenabled(true);
      // Starts the idle time at 0, or the check could shut a channel down for inactivity before a
      // test has set it up.
      c.SetLastActivity(Now);
    }
  }
  TTunnelChannel& C(const char* Name) { return Channel(Site, Name); }
  void Check() { Supervision->CheckChannels(Site); }
  std::vector<std::string> Lines(const test::TCaptureLog& Log) const
  {
    std::vector<std::string> out;
    // SetStatus logs its changes too. They are left out so that a test compares the supervision's
    // own decisions.
    for (const auto& m : Log.Messages())
      if (m.find("Status changed") == std::string::npos)
        out.push_back(m);
    return out;
  }

  // Can call AddTunnel here because the base class, and with it the list, is built before the
  // members. Now has its value too before the constructor's body reads it.
  TTunnel& Site = AddTunnel("site", {"dsl", "lte", "sat"});
  // One tick is a tenth of a second: 40 ticks are the 4 seconds of the idle cases.
  uint32_t Now = 1000;
  bool WANUp = true;
  std::vector<std::string> Connected;
  std::unique_ptr<TTunnelSupervision> Supervision;
};

TEST_F(TunnelSupervisionTest, ConnectedChannelsThatMustNotStayAreShutDown)
{
  struct TCase
  {
    const char* Name;
    bool ChannelEnabled, TunnelEnabled, Rapid;
    uint32_t Latency, IdleTicks;
    const char* Line; // null: kept
    bool Awaiting = false;
    // The routing core's lag is taken off the latency before the limit of 2000 applies: 3500 -
    // 1501 = 1999 is kept, 3500 - 1500 = 2000 is shut down. A lag of 9000 is more than the sample
    // itself, and the unsigned difference must not wrap round to a huge latency.
    uint32_t OwnLag = 0; // of the latency sample, the routing core's
  } cases[] = {
      {"disabled", false, true, false, 0, 0, "Channel is connected but disabled, disconnecting it."},
      {"latency 1999", true, true, false, 1999, 0, nullptr},
      {"latency 2000", true, true, false, 2000, 0,
       "Channel has a latency of over 2 seconds, shutting it down."},
      {"latency 3500 with 1501 ms of the hub's own lag", true, true, false, 3500, 0, nullptr, false, 1501},
      {"latency 3500 with 1500 ms of the hub's own lag", true, true, false, 3500, 0,
       "Channel has a latency of over 2 seconds, shutting it down.", false, 1500},
      {"own lag beyond the sample", true, true, false, 3500, 0, nullptr, false, 9000},
      {"idle 4 s", true, true, false, 0, 40, nullptr},
      {"idle 4 s rapid", true, true, true, 0, 40,
       "Channel did not show activity for 3 seconds, shutting it down"},
      {"idle 6 s", true, true, false, 0, 60,
       "Channel did not show activity for 5 seconds, shutting it down."},
      {"idle 6 s waiting for the data plane", true, true, false, 0, 60, nullptr, true},
      {"tunnel disabled", true, false, false, 0, 0,
       "Channel is connected but tunnel is disabled, shutting it down."},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TTunnelChannel& dsl = C("dsl");
    // The other two channels are switched off so that the log holds lines about "dsl" alone.
    for (const char* other : {"lte", "sat"})
      C(other).Setenabled(false);
    // Each case sets all the inputs again, since the one before may have left the channel
    // disconnecting or the tunnel disabled.
    dsl.SetStatus(csConnected);
    dsl.Setenabled(c.ChannelEnabled);
    Site.Setenabled(c.TunnelEnabled);
    dsl.GetFinetuning()->SetRapidReconnects(c.Rapid);
    dsl.SetLatency(c.Latency, c.OwnLag);
    dsl.SetLastActivity(Now - c.IdleTicks);
    dsl.SetAwaitingDataPlane(c.Awaiting);
    test::TCaptureLog log;
    Check();
    if (c.Line == nullptr)
    {
      EXPECT_EQ(dsl.GetStatus(), csConnected);
      EXPECT_TRUE(Lines(log).empty());
    }
    else
    {
      EXPECT_EQ(dsl.GetStatus(), csDisconnecting);
      EXPECT_EQ(Lines(log), std::vector<std::string>{std::string("[VPN] [site] [dsl] ") + c.Line});
    }
  }
}

TEST_F(TunnelSupervisionTest, ChannelsInErrorAreDisconnectedAndDisconnectedOnesConnected)
{
  C("dsl").SetStatus(csError);
  C("sat").SetStatus(csDisconnecting);
  test::TCaptureLog log;
  Check();
  // One check takes a channel one step: "dsl" goes from error to disconnecting and is not
  // connected again in the same run. "sat" is already on its way down and is left alone without a
  // log line.
  EXPECT_EQ(C("dsl").GetStatus(), csDisconnecting);
  EXPECT_EQ(C("sat").GetStatus(), csDisconnecting);
  EXPECT_EQ(Connected, std::vector<std::string>{"lte"});
  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            "[VPN] [site] [dsl] Channel has reported an error, shutting it down.",
                            "[VPN] [site] [lte] Channel is disconnected but enabled, connecting it"}));
}

TEST_F(TunnelSupervisionTest, OnlyEligibleChannelsConnect)
{
  // The first row fulfils all conditions and the next five each break one of them. The last shows
  // that the channel's own host is enough when the tunnel has none.
  struct TCase
  {
    const char* Name;
    bool Master, WAN, TunnelEnabled, ChannelEnabled;
    const char* TunnelHost;
    const char* ChannelHost;
    bool Connects;
  } cases[] = {
      {"node", false, true, true, true, "hub.example", "", true},
      {"hub side", true, true, true, true, "hub.example", "", false},
      {"no WAN", false, false, true, true, "hub.example", "", false},
      {"tunnel disabled", false, true, false, true, "hub.example", "", false},
      {"channel disabled", false, true, true, false, "hub.example", "", false},
      {"no host", false, true, true, true, "", "", false},
      {"channel host", false, true, true, true, "", "198.18.0.11", true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    C("lte").Setenabled(false);
    C("sat").Setenabled(false);
    TTunnelChannel& dsl = C("dsl");
    // A case that connected has left the channel in csConnecting, from which it would not be
    // connected again.
    dsl.SetStatus(csDisconnected);
    Site.Setmaster(c.Master);
    WANUp = c.WAN;
    Site.Setenabled(c.TunnelEnabled);
    dsl.Setenabled(c.ChannelEnabled);
    Site.Sethostname(c.TunnelHost);
    dsl.SetHostname(c.ChannelHost);
    Connected.clear();
    Check();
    EXPECT_EQ(Connected.size(), c.Connects ? 1u : 0u);
  }
}

TEST_F(TunnelSupervisionTest, BackupsComeUpUntilTheMinimumIsMet)
{
  // With "dsl" up, one channel is missing. "lte" counts towards the minimum as soon as it is
  // connecting, so "sat" stays down in the first check.
  Site.SetMinimumConnectedChannels(2);
  C("dsl").SetStatus(csConnected);
  C("lte").Setbackup(true);
  C("sat").Setbackup(true);
  // The minimum was met recently: one backup is enough.
  Site.SetMinimumMetTick(Now - 100);
  test::TCaptureLog log;
  Check();
  EXPECT_EQ(Connected, std::vector<std::string>{"lte"});
  EXPECT_EQ(Lines(log),
            std::vector<std::string>{
                "[VPN] [site] [lte] Backup channel is needed and enabled but disconnected, connecting it"});

  // Without the minimum for more than 600 ticks, every backup comes up.
  C("lte").SetStatus(csDisconnected);
  Connected.clear();
  // 601 ticks are the first value past the limit of 600, a minute.
  Site.SetMinimumMetTick(Now - 601);
  test::TCaptureLog later;
  Check();
  EXPECT_EQ(Connected, (std::vector<std::string>{"lte", "sat"}));
  EXPECT_EQ(Lines(later).back(),
            "[VPN] [site] 1 Channels connecting, but only 1 connected, connecting additional "
            "backup Channel sat which is enabled but disconnected");
}

// A channel whose connection ended comes back after a drawn pause, not at
// the next run: here always the longest the window allows. The window
// doubles after connections that ended within a minute, up to 30 s, and
// starts again at 2 s after one that lasted.
TEST_F(TunnelSupervisionTest, AChannelWhoseConnectionEndedWaitsItsDrawnPause)
{
  class TLongestPause : public TRandomSource
  {
  public:
    // The upper bound is not part of the range, so High - 1 is the longest pause that can be
    // drawn, and the expected times are exact.
    uint32_t NextInRange(uint32_t, uint32_t High) const override { return High - 1; }
  };
  TLongestPause longest;
  TTunnelSupervisionOptions o;
  o.Tick = [this] { return Now; };
  o.WANInterfaceActive = [] { return true; };
  o.Connect = [this](TTunnelChannel& Channel)
  {
    Connected.push_back(Channel.GetChannelName());
    Channel.SetStatus(csConnecting);
  };
  o.Random = &longest;
  // Replaces the fixture's supervision, because the random source is handed over with the options.
  Supervision = std::make_unique<TTunnelSupervision>(std::move(o));
  C("lte").Setenabled(false);
  C("sat").Setenabled(false);

  struct TSession
  {
    uint32_t Lasted;       // ticks in data mode
    uint32_t Pause;        // ticks until the reconnect
    const char* PauseText; // as logged
  };
  // The window doubles from 2 to 4, 8 and 16 seconds. 599 ticks are still short of a minute, so
  // the fourth session doubles it too. The next would be 32 seconds and is held at 30. The last
  // session reaches 600 ticks and starts again at 2.
  const TSession Sessions[] = {
      {10, 20, "2.0"},   {10, 40, "4.0"},   {10, 80, "8.0"},  {599, 160, "16.0"},
      {10, 300, "30.0"}, {10, 300, "30.0"}, {600, 20, "2.0"},
  };
  TTunnelChannel& dsl = C("dsl");
  for (const TSession& S : Sessions)
  {
    SCOPED_TRACE(S.PauseText);
    dsl.SetStatus(csConnected);
    dsl.SetLastActivity(Now + S.Lasted);
    // This check sees the channel connected at the start of the session; Now then jumps straight
    // to its end.
    Check();
    Now += S.Lasted;
    dsl.SetStatus(csDisconnected);
    Connected.clear();
    test::TCaptureLog log;
    // This run draws and logs the pause but does not connect yet. The pause counts from here.
    Check();
    EXPECT_EQ(Lines(log), std::vector<std::string>{std::string("[VPN] [site] [dsl] Channel connection ended, "
                                                               "connecting it again in ") +
                                                   S.PauseText + " seconds"});
    // One tick before the end nothing may happen; on the last tick the channel has to connect.
    Now += S.Pause - 1;
    Check();
    EXPECT_TRUE(Connected.empty());
    Now += 1;
    Check();
    EXPECT_EQ(Connected, std::vector<std::string>{"dsl"});
  }
}

TEST_F(TunnelSupervisionTest, SurplusBackupsGoDown)
{
  // "dsl" alone meets the minimum, which makes the connected backup "lte" surplus.
  Site.SetMinimumConnectedChannels(1);
  Site.SetMinimumBackupScore(0);
  C("dsl").SetStatus(csConnected);
  C("lte").Setbackup(true);
  C("lte").SetStatus(csConnected);
  C("sat").Setbackup(true);
  C("sat").SetStatus(csConnectedTooSlow);
  test::TCaptureLog log;
  Check();
  EXPECT_EQ(C("lte").GetStatus(), csDisconnecting);
  // Too slow channels are never surplus.
  EXPECT_EQ(C("sat").GetStatus(), csConnectedTooSlow);
  EXPECT_EQ(Site.GetMinimumMetTick(), Now);
  EXPECT_EQ(Lines(log), std::vector<std::string>{
                            "[VPN] [site] [lte] Backup channel no longer needed, disconnecting it."});
  // Neither "lte", now disconnecting, nor the too slow "sat" counts, which leaves "dsl".
  EXPECT_EQ(Site.GetConnectedChannels(), 1);
  EXPECT_TRUE(Site.GetReadConnected());
}

TEST_F(TunnelSupervisionTest, TheTunnelIsConnectedWhileOneChannelIs)
{
  for (const char* name : {"dsl", "lte", "sat"})
    C(name).Setenabled(false);
  Check();
  EXPECT_FALSE(Site.GetReadConnected());
  // A channel still in its ping test does not make the tunnel connected.
  C("dsl").SetStatus(csConnectedPingTest);
  Check();
  EXPECT_FALSE(Site.GetReadConnected());
  // Enabled before it is set to connected, or the check would shut it down as a disabled channel.
  C("dsl").Setenabled(true);
  C("dsl").SetStatus(csConnected);
  Check();
  EXPECT_TRUE(Site.GetReadConnected());
  EXPECT_EQ(Site.GetConnectedChannels(), 1);
}

TEST(EffectiveBackupScore, ScalesWithLinkStability)
{
  test::TTunnelFixture f;
  TTunnel& t = f.AddTunnel("t", {"c"});
  TTunnelChannel& c = test::TTunnelFixture::Channel(t, "c");
  c.SetBackupScore(50);
  c.GetFinetuning()->SetLinkstabilityChecks(true);
  EXPECT_EQ(EffectiveBackupScore(c), 50);
  // Zero samples pull the stability down step by step.
  for (int i = 0; i < 1000 && c.GetLinkStability() > 90; ++i)
    c.SetPacketLossAndLinkStability(0, 0);
  // The loop also ends after 1000 samples, so this makes sure that 90 was really reached. The
  // expected score rests on it: 50 * 90 / 100 = 45.
  ASSERT_EQ(c.GetLinkStability(), 90);
  EXPECT_EQ(EffectiveBackupScore(c), 45);
  for (int i = 0; i < 1000 && c.GetLinkStability() > 0; ++i)
    c.SetPacketLossAndLinkStability(0, 0);
  // The smoothed stability has to come all the way down to 0 and not stick just above it through
  // rounding.
  ASSERT_EQ(c.GetLinkStability(), 0);
  EXPECT_EQ(EffectiveBackupScore(c), 0);
}

} // namespace
} // namespace corvalin
