#include "routingcore/channelsupervision.h"

#include "routingcore/channelsilence.h"

#include "appliance/tickcount.h"
#include "tests/routingcore/channelsidefixture.h"
#include "tests/support/capturelog.h"
#include "tests/support/seededrandom.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/latencyestimate.h"

#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

class TFakeWANLink : public TChannelWANLink
{
public:
  std::string Name() const override { return "wwan0"; }
  uint32_t CapacityToWAN() const override { return To; }
  uint32_t CapacityFromWAN() const override { return From; }
  uint32_t To = 0;
  uint32_t From = 0;
};

class TFakeTCPStatistics : public TTCPStatisticsReader
{
public:
  bool ReadTCPInfo(int, TTCPInfo& Info) override
  {
    ++Reads;
    std::memset(&Info, 0, sizeof Info);
    Info.Standard.tcpi_snd_cwnd = Window;
    Info.Standard.tcpi_snd_mss = 1448;
    Info.Standard.tcpi_rtt = RoundTripUs;
    Info.Standard.tcpi_rttvar = RoundTripUs / 4;
    // Where the kernel appends it, behind the C library's fields.
    std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 120, &Acked, sizeof Acked);
    return true;
  }
  bool ReadPacketCounters(int, uint32_t& S, uint32_t& L) override
  {
    if (!HasCounters)
      return false;
    S = Sent;
    L = Lost;
    return true;
  }
  int32_t Reads = 0;
  uint32_t Window = 10;
  uint32_t RoundTripUs = 20000;
  uint64_t Acked = 0;
  bool HasCounters = true;
  uint32_t Sent = 1000;
  uint32_t Lost = 0;
};

class ChannelSupervisionTest : public ::testing::Test, public test::TChannelSideFixture
{
protected:
  ChannelSupervisionTest()
  {
    TChannelSupervisionOptions o;
    o.Clock = &Clock;
    o.Random = &Random;
    o.TCP = &TCP;
    o.DisconnectAll = &DisconnectAll;
    Supervision = std::make_unique<TChannelSupervision>(*Side, o);
    Dsl.SetStatus(csConnected);
    Dsl.SetMaxLatencyAutotuning(false);
  }
  ~ChannelSupervisionTest() override { TickCount100ms.store(0); }

  // One pass at the given tick, 100 ms after the last.
  void Pass(uint32_t At)
  {
    Tick.store(At);
    TickCount100ms.store(At);
    Supervision->SuperviseChannels(At, 100);
  }
  bool Joined(const TChannelConnection* C) const
  {
    for (const auto& Each : Side->Channels())
      if (Each.get() == C)
        return true;
    return false;
  }

  TSeededRandom Random{3};
  TFakeTCPStatistics TCP;
  std::unique_ptr<TChannelSupervision> Supervision;
};

TEST_F(ChannelSupervisionTest, ChannelsGoingAwayAreDroppedAtTheNextTick)
{
  struct TCase
  {
    TChannelStatus Status;
    bool Dropped;
  } cases[] = {{csError, true},      {csDisconnected, true},       {csDisconnecting, true},
               {csConnected, false}, {csConnectedPingTest, false}, {csConnectedStalled, false}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(ChannelStatusText(c.Status));
    TChannelConnection* connection = Open(rmUnencrypted, Lte);
    Lte.SetStatus(c.Status);
    Pass(200);
    EXPECT_EQ(!Joined(connection), c.Dropped);
    if (Joined(connection))
      Side->DropChannel(*connection);
  }
  EXPECT_TRUE(Joined(Connection));
}

// A ping test that ends below the minimum speed gives the channel up only
// where another channel of its group was usable at its last tick; the
// count follows the pass as it goes (channels looked at before change or
// leave), as a count over every channel at that moment would.
TEST_F(ChannelSupervisionTest, APingTestEndsOnTheGroupsUsableChannels)
{
  test::TFakeChannelGroup other(&Hub);
  struct TCase
  {
    const char* Name;
    bool SameGroup;
    TChannelStatus Before, Then; // lte at the first pass, and at the second
    TChannelStatus Expected;     // dsl after the second
  } cases[] = {
      {"another usable channel", true, csConnected, csConnected, csConnectedTooSlow},
      {"usable in another group", false, csConnected, csConnected, csConnected},
      {"the other too slow", true, csConnectedTooSlow, csConnectedTooSlow, csConnected},
      {"the other dropped in the pass", true, csConnected, csError, csConnected},
      {"the other no longer usable", true, csConnected, csConnectedTooSlow, csConnected},
      {"the other usable again", true, csConnectedTooSlow, csConnected, csConnectedTooSlow},
  };
  uint32_t at = 300;
  Dsl.SetMinBandwidthToWAN(100000);
  Dsl.SetMaxBandwidthToWAN(1000);
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TChannelConnection* lte = Open(rmUnencrypted, Lte);
    lte->Group = c.SameGroup ? &Group : &other;
    Dsl.SetStatus(csConnectedTooSlow);
    Lte.SetStatus(c.Before);
    Pass(at);
    Dsl.SetStatus(csConnectedPingTestWait);
    Lte.SetStatus(c.Then);
    Pass(at + 1);
    EXPECT_EQ(Dsl.GetStatus(), c.Expected) << ChannelStatusText(Dsl.GetStatus());
    if (Joined(lte))
      Side->DropChannel(*lte);
    at += 10;
  }
}

// The group's count is not taken again every pass: joins, drops and
// status changes between passes must each show in the next pass's count,
// and a ping test must end on it.
TEST_F(ChannelSupervisionTest, AGroupsUsableCountFollowsJoinsDropsAndStatusAtOnce)
{
  // A drop leaves the channel disconnecting: each join connects it anew.
  auto join = [&]
  {
    Lte.SetStatus(csConnected);
    return Open(rmUnencrypted, Lte);
  };
  TChannelConnection* lte = nullptr;
  struct TStep
  {
    const char* Name;
    std::function<void()> Change;
    int32_t Usable; // in the group after the next pass
  } steps[] = {
      {"dsl alone", [] {}, 1},
      {"lte joins usable", [&] { lte = join(); }, 2},
      {"lte too slow", [&] { Lte.SetStatus(csConnectedTooSlow); }, 1},
      {"lte usable again", [&] { Lte.SetStatus(csConnected); }, 2},
      {"lte dropped between passes", [&] { Side->DropChannel(*lte); }, 1},
      {"lte joins again", [&] { lte = join(); }, 2},
      {"lte dropped again", [&] { Side->DropChannel(*lte); }, 1},
  };
  uint32_t at = 300;
  for (const TStep& step : steps)
  {
    SCOPED_TRACE(step.Name);
    step.Change();
    Pass(at++);
    EXPECT_EQ(Group.UsableChannels, step.Usable);
  }

  // A usable channel dropped between passes no longer keeps a too slow
  // channel's ping test from using it.
  Dsl.SetMinBandwidthToWAN(100000);
  Dsl.SetMaxBandwidthToWAN(1000);
  Dsl.SetStatus(csConnectedTooSlow);
  lte = join();
  Pass(at++);
  EXPECT_EQ(Group.UsableChannels, 1);
  Side->DropChannel(*lte);
  Dsl.SetStatus(csConnectedPingTestWait);
  Pass(at++);
  EXPECT_EQ(Dsl.GetStatus(), csConnected) << ChannelStatusText(Dsl.GetStatus());
}

TEST_F(ChannelSupervisionTest, DisconnectAllDropsEveryChannel)
{
  TChannelConnection* second = Open(rmUnencrypted, Lte);
  Lte.SetStatus(csConnected);
  DisconnectAll.store(true);
  Pass(200);
  EXPECT_FALSE(Joined(Connection));
  EXPECT_FALSE(Joined(second));
  EXPECT_TRUE(Side->Channels().empty());
}

TEST_F(ChannelSupervisionTest, CapacityChangesAreReportedAtOnceBandwidthEveryTenSeconds)
{
  TFakeWANLink link;
  Connection->WANLink = &link;
  Dsl.SetMaxBandwidthToWAN(5000);
  Pass(200);
  EXPECT_TRUE(Connection->CapacityReportPending);
  EXPECT_EQ(Connection->ReportedMaxBandwidth, 5000u);
  EXPECT_EQ(Connection->LastReportTick, 200u);
  Connection->CapacityReportPending = false;

  // A new local capacity goes out at the next tick.
  link.To = 8000;
  Pass(201);
  EXPECT_TRUE(Connection->CapacityReportPending);
  EXPECT_EQ(Connection->ReportedCapacityToWAN, 8000u);
  Connection->CapacityReportPending = false;

  // A new bandwidth alone waits until 100 ticks after the last report.
  Dsl.SetMaxBandwidthToWAN(6000);
  Pass(300);
  EXPECT_FALSE(Connection->CapacityReportPending);
  Pass(301);
  EXPECT_TRUE(Connection->CapacityReportPending);
  EXPECT_EQ(Connection->ReportedMaxBandwidth, 6000u);
}

TEST_F(ChannelSupervisionTest, TheLowerOfLocalAndRemoteCapacityIsEffective)
{
  struct TCase
  {
    uint32_t Local, Remote, Effective, Expected;
    bool Logged;
  } cases[] = {
      {0, 0, 0, 0, false}, // nothing configured never becomes effective
      {8000, 8000, 8000, 8000, false},
      {8000, 8000, 9000, 9000, false}, // not lower than the remote value
      {8000, 9000, 9000, 8000, true},
      {8000, 0, 0, 8000, true},
      {8000, 0, 8000, 8000, false},
  };
  TFakeWANLink link;
  Connection->WANLink = &link;
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.Local) + " " + std::to_string(c.Remote) + " " +
                 std::to_string(c.Effective));
    link.To = c.Local;
    Connection->RemoteCapacityToWAN = c.Remote;
    Connection->EffectiveCapacityToWAN = c.Effective;
    test::TCaptureLog log;
    Pass(200);
    EXPECT_EQ(Connection->EffectiveCapacityToWAN, c.Expected);
    const std::string line =
        "[WAN] [wwan0] New effective physical link capacity to WAN (based on local report) is 8000 KBit/s";
    const auto messages = log.Messages();
    EXPECT_EQ(std::find(messages.begin(), messages.end(), line) != messages.end(), c.Logged);
  }
}

TEST_F(ChannelSupervisionTest, TCPStatisticsEveryTenthTick)
{
  Pass(201);
  EXPECT_EQ(TCP.Reads, 0);
  Pass(210);
  EXPECT_EQ(TCP.Reads, 1);
  // 10 segments of 1448 bytes per 20 ms round trip.
  EXPECT_EQ(Dsl.SocketFigures.CongestionWindow.load(), 10u);
  EXPECT_EQ(Dsl.SocketFigures.WindowBytes.load(), 14480u);
  EXPECT_EQ(Dsl.SocketFigures.WindowRate.load(), 5792u);
  EXPECT_EQ(Dsl.SocketFigures.WindowRateAverage.load(), 579u);
  EXPECT_EQ(Connection->History.First().GetRecent(0), 20);
  EXPECT_EQ(Connection->History.Second().GetRecent(0), 5);
}

// The rate the link delivered is the acknowledged bytes' growth over the
// ticks between two readings; a first reading, a kernel without the field,
// a new socket or a counter that went back give none.
TEST_F(ChannelSupervisionTest, TheDeliveredRateIsTheAcknowledgedBytesPerSecond)
{
  struct TStep
  {
    uint32_t Tick;
    uint64_t Acked;
    bool NewSocket;
    uint32_t Expected;
  };
  const TStep steps[] = {
      {210, 1'000'000, false, 0},                 // the first reading
      {220, 2'250'000, false, 10000},             // 1.25 MB in 1 s
      {240, 2'250'000 + 2'500'000, false, 10000}, // a reading missed: 2 s
      {250, 4'750'000, false, 0},                 // nothing acknowledged
      {260, 0, false, 0},                         // no field
      {270, 625'000, false, 0},                   // counting again
      {280, 1'250'000, false, 5000},
      {290, 1'000, true, 0}, // a resumed channel's new socket
      {300, 126'000, false, 1000},
  };
  for (const TStep& step : steps)
  {
    SCOPED_TRACE(step.Tick);
    if (step.NewSocket)
      Connection->AckedDescriptor = -2;
    TCP.Acked = step.Acked;
    Pass(step.Tick);
    EXPECT_EQ(Dsl.SocketFigures.DeliveredRate.load(), step.Expected);
  }
}

TEST_F(ChannelSupervisionTest, WithoutLossCountersLossAndStabilityStay)
{
  Dsl.SetPacketLossAndLinkStability(7, 80);
  const int32_t stability = Dsl.GetLinkStability();
  TCP.HasCounters = false;
  Pass(210);
  EXPECT_EQ(Dsl.GetPacketLoss(), 7);
  EXPECT_EQ(Dsl.GetLinkStability(), stability);
  EXPECT_EQ(Connection->History.First().GetRecent(0), 0);
  // The congestion window is measured all the same.
  EXPECT_EQ(Dsl.SocketFigures.WindowRate.load(), 5792u);
}

TEST_F(ChannelSupervisionTest, LossEntersTheHistoryAndTheChannel)
{
  TCP.Sent = 1000;
  TCP.Lost = 55; // 5.5 % rounds to 6
  Pass(210);
  EXPECT_EQ(Connection->History.LatestLoss(), 6);
  EXPECT_EQ(Dsl.GetPacketLoss(), 6);
  TCP.Lost = 5000; // more lost than sent: at most 100
  Pass(220);
  EXPECT_EQ(Dsl.GetPacketLoss(), 100);
  // Nothing sent: no new entry, the newest loss stays.
  TCP.Sent = 0;
  Pass(230);
  EXPECT_EQ(Dsl.GetPacketLoss(), 100);
}

TEST(ChannelSupervisionStability, PenaltiesOverTheSecondsWithARoundTrip)
{
  struct TCase
  {
    std::vector<int32_t> Losses; // each with a round trip
    int32_t EmptySeconds;        // without one
    bool Stalled;
    int32_t Sample;
  } cases[] = {
      {{}, 0, false, 100},          {{0, 0, 0}, 5, false, 100},
      {{0, 0, 0}, 0, true, 0},      {{25, 0, 0}, 0, false, 67}, // 3 / 3 / 3
      {{5, 1, 0, 0}, 2, false, 75}, {{100, 100}, 0, false, 0},
  };
  for (const TCase& c : cases)
  {
    TSocketPerformanceHistory history(TSocketPerformanceHistory::ChannelHistoryLength);
    for (int32_t loss : c.Losses)
      history.AddInterval(20000, 1000, loss);
    for (int32_t i = 0; i < c.EmptySeconds; ++i)
      history.AddInterval(0, 0, 50);
    EXPECT_EQ(TChannelSupervision::StabilitySample(history, c.Stalled), c.Sample) << c.Losses.size();
  }
}

// The trend lines about loss.
std::vector<std::string> SupervisionLossLines(const test::TCaptureLog& Log)
{
  std::vector<std::string> Out;
  for (const auto& M : Log.Messages())
    if (M.find("loss") != std::string::npos)
      Out.push_back(M);
  return Out;
}

TEST_F(ChannelSupervisionTest, RisingLossIsLogged)
{
  TCP.Lost = 0;
  uint32_t at = 200;
  for (int i = 0; i < 6; ++i)
    Pass(at += 10);
  test::TCaptureLog log;
  TCP.Lost = 100;
  Pass(at += 10);
  // Seven seconds, one with 10 % loss: 2 / 3 / 7 off the stability.
  EXPECT_EQ(SupervisionLossLines(log),
            std::vector<std::string>{"[VPN] [hub] [dsl] Degraded channel performance due to "
                                     "continued 10% packet loss on the WAN link, link stability "
                                     "reduced to 90%"});
  // The same loss again is no new trend.
  Pass(at += 10);
  EXPECT_EQ(SupervisionLossLines(log).size(), 1u);
}

TEST_F(ChannelSupervisionTest, FallingLossIsLogged)
{
  struct TCase
  {
    uint32_t Lost;
    const char* Line;
  } cases[] = {{50, "[VPN] [hub] [dsl] Packet loss on WAN link has dropped to 5%"},
               {0, "[VPN] [hub] [dsl] There no longer is packet loss on the WAN link"}};
  uint32_t at = 200;
  for (const TCase& c : cases)
  {
    // An hour of 10 % loss.
    for (int32_t i = 0; i < TSocketPerformanceHistory::ChannelHistoryLength; ++i)
      Connection->History.AddInterval(20000, 1000, 10);
    test::TCaptureLog log;
    TCP.Lost = c.Lost;
    Pass(at += 10);
    EXPECT_EQ(SupervisionLossLines(log), std::vector<std::string>{c.Line});
  }
}

TEST_F(ChannelSupervisionTest, BandwidthOfTheTickAndTotals)
{
  TChannelConnection* second = Open(rmUnencrypted, Lte);
  Lte.SetStatus(csConnectedTooSlow);
  Connection->BytesReceivedThisTick = 12500;
  Connection->BytesSentThisTick = 2500;
  second->BytesSentThisTick = 1250;
  Pass(201);
  EXPECT_EQ(Dsl.GetCurrentBandwidthFromWAN(), 1000u);
  EXPECT_EQ(Dsl.GetCurrentBandwidthToWAN(), 200u);
  EXPECT_EQ(Lte.GetCurrentBandwidthToWAN(), 100u);
  EXPECT_EQ(Supervision->TotalBandwidthToWAN(), 300u);
  EXPECT_EQ(Supervision->TotalBandwidthFromWAN(), 1000u);
  EXPECT_EQ(Connection->BytesReceivedThisTick, 0);
  EXPECT_EQ(Connection->BytesSentThisTick, 0);
  EXPECT_TRUE(Connection->ChannelUsable);
  EXPECT_FALSE(second->ChannelUsable);
  // At least 4096 bytes, at most the socket's send buffer.
  EXPECT_EQ(Dsl.SocketFigures.SendBudget.load(), 4096u);
  EXPECT_GT(Dsl.SocketFigures.SendBufferSize.load(), 0u);
}

// A channel on a TCP pair over loopback (only TCP tells its unsent bytes);
// Server is the peer's end, which reads only when the test does.
TChannelConnection& OpenLoopbackChannel(test::TChannelSideFixture& F, TTunnelChannel& Channel, int& Client,
                                        int& Server)
{
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Server = accept(listener, nullptr, nullptr);
  EXPECT_GE(Server, 0);
  close(listener);
  F.Peers.push_back(Server);
  uint8_t keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  auto tcp = std::make_unique<TStaticKeyVPNSocket>(Client, keys, true);
  tcp->SetTunnelMode(rmUnencrypted);
  tcp->SetNonBlocking();
  auto owned = std::make_unique<TChannelConnection>(std::move(tcp), &Channel, 0x0A000001);
  owned->Group = &F.Group;
  TChannelConnection& c = F.Side->AddChannel(std::move(owned));
  Channel.SetStatus(csConnected);
  return c;
}

// Writes until the kernel takes no more (the peer reads nothing): most of
// it stays unsent. Answers the bytes written.
size_t FillSocket(int Client)
{
  const std::vector<uint8_t> bulk(600000, 0x5A);
  size_t written = 0;
  while (written < bulk.size())
  {
    const ssize_t n = send(Client, bulk.data() + written, bulk.size() - written, MSG_DONTWAIT);
    if (n <= 0)
      break;
    written += size_t(n);
  }
  return written;
}

uint32_t SendBufferOf(int Client)
{
  int size = 0;
  socklen_t sizeLength = sizeof size;
  getsockopt(Client, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength);
  return uint32_t(size);
}

// A tick's worth of bytes far above what the minimum send budget covers.
constexpr int32_t BurstBytes = 100000000;

// The kernel's figures of an idle channel's socket stay what they were, so
// the tick asks for them only after the channel sent, while bytes were
// unsent, and once a second; the buffer's size only while a rate above the
// minimum budget or waiting bytes use it.
TEST_F(ChannelSupervisionTest, AnIdleChannelsSocketFiguresAreAskedOnceASecond)
{
  int client = -1;
  int server = -1;
  TChannelConnection& c = OpenLoopbackChannel(*this, Lte, client, server);
  // A channel that carried a burst: its budget stays above the minimum for
  // many ticks while its rate decays.
  c.BytesSentThisTick = BurstBytes;
  Pass(300);
  const auto bufferSize = [&] { return SendBufferOf(client); };
  // Another size, as the kernel would give a socket whose acknowledged data left.
  const auto resize = [&]
  {
    const uint32_t before = bufferSize();
    const int wanted = int(before / 2 > 4608 ? before / 4 : before);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    EXPECT_NE(bufferSize(), before);
  };
  Pass(301);
  EXPECT_EQ(Lte.SocketFigures.SendBufferSize.load(), bufferSize());
  EXPECT_EQ(c.SendQueueLevelSeen, 0);
  const uint32_t idle = bufferSize();
  resize();
  for (uint32_t t = 302; t < 310; ++t)
  {
    Pass(t);
    EXPECT_EQ(Lte.SocketFigures.SendBufferSize.load(), idle) << "tick " << t;
  }
  Pass(310);
  EXPECT_EQ(Lte.SocketFigures.SendBufferSize.load(), bufferSize()) << "once a second";
  // A channel that sent is asked at its next tick.
  resize();
  c.BytesSentThisTick = 100;
  Pass(311);
  EXPECT_EQ(Lte.SocketFigures.SendBufferSize.load(), bufferSize());
  // Bytes the peer does not take: the unsent level follows them at every
  // tick until the kernel's queue is empty again.
  c.BytesSentThisTick = int32_t(FillSocket(client));
  c.WrittenSinceUnsentSeen = true;
  Pass(312);
  EXPECT_GT(c.SendQueueLevelSeen, 0);
  EXPECT_GT(Lte.GetSmoothedSendQueue(), 0);
  std::vector<uint8_t> sink(1 << 20);
  uint32_t t = 313;
  for (int i = 0; i < 200 && c.SendQueueLevelSeen != 0; ++i)
  {
    while (recv(server, sink.data(), sink.size(), MSG_DONTWAIT) > 0)
    {
    }
    Pass(t++);
  }
  ASSERT_EQ(c.SendQueueLevelSeen, 0);
  // Idle from here on: the smoothed level ends where empty samples at every
  // tick take it, though the kernel is no longer asked once it settles.
  TLatencyEstimate expected{Lte.GetSmoothedSendQueue(), 0};
  for (int i = 0; i < 200; ++i)
  {
    UpdateLatencyEstimate(expected, 0);
    Pass(t++);
  }
  EXPECT_EQ(Lte.GetSmoothedSendQueue(), expected.Mean);
  EXPECT_LT(Lte.GetSmoothedSendQueue(), 8);
}

// The buffer's size matters only where it caps a budget above the minimum
// (the kernel never grants less) or measures waiting bytes; an idle hub's
// thousands of channels need it for neither, and the tick leaves it unasked
// until a channel does, then asks at once.
TEST_F(ChannelSupervisionTest, TheSendBufferIsAskedOnlyWhileItsSizeIsUsed)
{
  struct TCase
  {
    const char* Name;
    int32_t Sent;
    bool Fill;
    bool Residue;
    uint32_t At;
    bool Asked;
  } cases[] = {
      {"idle", 0, false, false, 1, false},
      {"a probe's bytes", 100, false, false, 1, false},
      {"the once-a-second tick", 100, false, false, TChannelSupervision::StatisticsEveryTicks, false},
      {"what an emptied queue's smoothed level keeps", 100, false, true, 1, false},
      {"bytes waiting in the kernel", 1, true, false, 1, true},
      {"a rate above the minimum budget", BurstBytes, false, false, 1, true},
  };
  uint32_t base = 300;
  int number = 0;
  for (const TCase& k : cases)
  {
    SCOPED_TRACE(k.Name);
    base += 20 * TChannelSupervision::StatisticsEveryTicks;
    const std::string name = "case" + std::to_string(++number);
    ASSERT_NE(Hub.GetTunnelChannelList()->AddNewItem(name, true), nullptr);
    TTunnelChannel& channel = Channel(Hub, name);
    int client = -1;
    int server = -1;
    TChannelConnection& c = OpenLoopbackChannel(*this, channel, client, server);
    // A new channel's smoothed queue starts (at its first sample) above
    // what counts as waiting bytes and falls with the empty samples of its
    // first ticks.
    uint32_t t = base - 150;
    Pass(t++);
    while (int64_t(channel.GetSmoothedSendQueue()) * 100 >= int64_t(TChannelSupervision::MinimumSendBudget) &&
           t < base - 50)
      Pass(t++);
    constexpr uint32_t Marker = 1;
    channel.SocketFigures.SendBufferSize.store(Marker);
    Pass(base + k.At - 1);
    EXPECT_EQ(channel.SocketFigures.SendBufferSize.load(), Marker);
    if (k.Fill)
      FillSocket(client);
    if (k.Residue)
    {
      channel.SetSendQueueBytes(3000);
      for (int i = 0; i < 300; ++i)
        channel.SetSendQueueBytes(0);
      EXPECT_GT(channel.GetSmoothedSendQueue(), 0);
    }
    c.BytesSentThisTick = k.Sent;
    c.WrittenSinceUnsentSeen = true;
    Pass(base + k.At);
    EXPECT_EQ(channel.SocketFigures.SendBufferSize.load(), k.Asked ? SendBufferOf(client) : Marker);
    const uint32_t budget = channel.SocketFigures.SendBudget.load();
    if (k.Asked)
      EXPECT_LE(budget, SendBufferOf(client));
    else
      EXPECT_EQ(budget, TChannelSupervision::MinimumSendBudget);
    channel.SetStatus(csDisconnected);
    Pass(base + k.At + 1);
    EXPECT_FALSE(Joined(&c));
  }
}

// After a write, the sweep asks the kernel for the channel's unsent bytes;
// when it found none and nothing was written since, the tick takes that
// answer instead of asking again. Bytes put into the socket behind the
// channel's back show which answer the tick used.
TEST_F(ChannelSupervisionTest, TheTickReusesTheSweepsAnswerOfNoUnsentBytes)
{
  int client = -1;
  int server = -1;
  TChannelConnection& c = OpenLoopbackChannel(*this, Lte, client, server);
  Pass(300);
  c.WrittenSinceUnsentSeen = true;
  EXPECT_EQ(Side->UnsentBytes(c), 0u);
  EXPECT_FALSE(c.WrittenSinceUnsentSeen);
  ASSERT_GT(FillSocket(client), 0u);
  c.BytesSentThisTick = 1;
  Pass(301);
  EXPECT_EQ(c.SendQueueLevelSeen, 0) << "the sweep's answer";
  // A write the channel knows of makes the tick ask the kernel itself.
  c.WrittenSinceUnsentSeen = true;
  c.BytesSentThisTick = 1;
  Pass(302);
  EXPECT_GT(c.SendQueueLevelSeen, 0);
  // A non-zero answer is not reused: bytes may have left since.
  std::vector<uint8_t> sink(1 << 20);
  for (int i = 0; i < 200 && c.SendQueueLevelSeen != 0; ++i)
  {
    while (recv(server, sink.data(), sink.size(), MSG_DONTWAIT) > 0)
    {
    }
    c.BytesSentThisTick = 1;
    Pass(303 + uint32_t(i));
  }
  EXPECT_EQ(c.SendQueueLevelSeen, 0);
}

// The socket's own pacing cap, as the kernel reports it.
uint64_t PacingCap(const TChannelConnection& C)
{
  unsigned long value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(C.Socket()->Handle(), SOL_SOCKET, SO_MAX_PACING_RATE, &value, &length) != 0)
    return 0;
  return value;
}

TEST_F(ChannelSupervisionTest, TheSocketIsPacedAtItsBandwidthAndAnAutotunedOneAQuarterAbove)
{
  struct TCase
  {
    uint32_t KBit;
    bool Autotuning;
    uint64_t Cap;
  };
  // Autotuning's figure is an estimate the channel must be able to exceed,
  // by a quarter and at least to 8 Mbit/s; a step within a sixteenth of the
  // cap keeps the cap, a fixed bandwidth is always followed exactly; a
  // lifted cap is the kernel's "unlimited".
  const TCase cases[] = {
      {50000, false, 6250000},
      {10000, false, 1250000},
      {10000, true, 1562500},
      {10400, true, 1562500},
      {9700, true, 1562500},
      {12000, true, 1875000},
      {12000, false, 1500000},
      {12100, false, 1512500},
      {0, true, TChannelSide::Unpaced},
      {0, false, TChannelSide::Unpaced},
      {2000, false, 250000},
      {512, true, 1000000},
      {6400, true, 1000000},
      {7000, true, 1093750},
  };
  uint32_t at = 300;
  for (const TCase& c : cases)
  {
    Dsl.SetMaxBandwidthToWAN(c.KBit);
    Dsl.SetBandwidthAutotuning(c.Autotuning);
    Pass(at++);
    EXPECT_EQ(PacingCap(*Connection), c.Cap) << c.KBit << " KBit/s, autotuning " << c.Autotuning;
    // Only a cap at the bandwidth itself holds the backlog in the socket.
    EXPECT_EQ(TChannelSide::IsPaced(*Connection), !c.Autotuning && c.Cap != TChannelSide::Unpaced) << c.KBit;
  }
}

TEST_F(ChannelSupervisionTest, ASocketTakenOverByTheConnectionIsPacedAgain)
{
  Dsl.SetBandwidthAutotuning(false);
  Dsl.SetMaxBandwidthToWAN(8000);
  Pass(300);
  ASSERT_EQ(PacingCap(*Connection), 1000000u);
  // A resumed channel gets a new descriptor with no cap of its own; the
  // remembered figure belongs to the old one.
  Connection->PacedDescriptor = -1;
  EXPECT_FALSE(TChannelSide::IsPaced(*Connection));
  unsigned long none = ~0ul;
  ASSERT_EQ(setsockopt(Connection->Socket()->Handle(), SOL_SOCKET, SO_MAX_PACING_RATE, &none, sizeof none),
            0);
  Pass(301);
  EXPECT_EQ(PacingCap(*Connection), 1000000u);
}

// A socket that takes no cap (here the descriptor became a pipe): the
// refusal is counted every time a new cap is asked, logged the first time,
// and the same cap is not asked again at every pass.
TEST_F(ChannelSupervisionTest, ARefusedPacingCapIsCountedAndLoggedOnce)
{
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_GE(dup2(pipeEnds[0], Connection->Socket()->Handle()), 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  test::TCaptureLog log;
  Dsl.SetBandwidthAutotuning(false);
  Dsl.SetMaxBandwidthToWAN(8000);
  Pass(300);
  Pass(301);
  EXPECT_EQ(Side->PacingFailures(), 1u);
  EXPECT_FALSE(TChannelSide::IsPaced(*Connection));
  Dsl.SetMaxBandwidthToWAN(16000);
  Pass(302);
  EXPECT_EQ(Side->PacingFailures(), 2u);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& Line)
                          { return Line.find("pacing cap refused") != std::string::npos; }),
            1);
}

TEST_F(ChannelSupervisionTest, IdleChannelsThatSaveTrafficProbeOncePerSecond)
{
  struct TCase
  {
    TChannelStatus Status;
    bool SaveTraffic;
    std::vector<bool> ProbedAt; // ticks 201 .. 210
  } cases[] = {
      {csConnected, true, {false, false, false, false, false, false, false, false, false, true}},
      {csConnected, false, {true, true, true, true, true, true, true, true, true, true}},
      {csConnectedPingTest, true, {true, true, true, true, true, true, true, true, true, true}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(ChannelStatusText(c.Status));
    Dsl.SetStatus(c.Status);
    Dsl.GetFinetuning()->SetSaveTrafficWhenIdle(c.SaveTraffic);
    // Far from the end of a ping test, and idle for a while.
    Dsl.SetPingTestStart(100000);
    for (int i = 0; i < 30; ++i)
    {
      Dsl.SetCurrentBandwidthToWAN(0);
      Dsl.SetCurrentBandwidthFromWAN(0);
    }
    for (uint32_t t = 0; t < 10; ++t)
    {
      Connection->ProbePending = false;
      const uint32_t before = Connection->ProbeID;
      Clock.Advance(100);
      Pass(201 + t);
      EXPECT_EQ(Connection->ProbePending, c.ProbedAt[t]) << t;
      if (c.ProbedAt[t])
      {
        EXPECT_EQ(Connection->ProbeID, (before + 1) & 0xFF);
        EXPECT_EQ(Connection->ProbeSendTimes[Connection->ProbeID], uint16_t(Clock.Milliseconds() & 0xFFFF));
      }
    }
  }
  // A probe still pending is not replaced.
  Connection->ProbePending = true;
  const uint32_t id = Connection->ProbeID;
  Pass(220);
  EXPECT_EQ(Connection->ProbeID, id);
}

// The millisecond step after a tick walks only the channels the tick gave
// work or found with some: an idle hub's channels are left alone between
// their probes.
TEST_F(ChannelSupervisionTest, TheTickListsOnlyTheChannelsWithWork)
{
  TChannelConnection* lte = Open(rmUnencrypted, Lte);
  Lte.SetStatus(csConnected);
  Lte.SetMaxLatencyAutotuning(false);
  for (TTunnelChannel* channel : {&Dsl, &Lte})
  {
    channel->SetPingTestStart(100000);
    for (int i = 0; i < 30; ++i)
    {
      channel->SetCurrentBandwidthToWAN(0);
      channel->SetCurrentBandwidthFromWAN(0);
    }
  }
  const auto listed = [&]
  {
    std::vector<const TChannelConnection*> out;
    const TChannelDueList& due = Side->DueChannels();
    for (size_t i = 0; i < due.Size(); ++i)
      if (due.At(i) != nullptr)
        out.push_back(due.At(i));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto answered = [&]
  {
    for (TChannelConnection* c : {Connection, lte})
    {
      c->ProbePending = false;
      c->AnsweredProbeID = c->ProbeID;
    }
    Side->PruneDueChannels();
    ASSERT_TRUE(listed().empty());
  };
  std::vector<const TChannelConnection*> both{Connection, lte};
  std::sort(both.begin(), both.end());

  answered();
  Clock.Advance(100);
  Pass(201);
  EXPECT_TRUE(listed().empty()) << "idle, no probe due";
  Clock.Advance(900);
  Pass(210);
  EXPECT_EQ(listed(), both) << "each has a probe to send";
  answered();
  Connection->PendingCommand = TChannelPingTest::CommandStarted;
  Clock.Advance(100);
  Pass(211);
  EXPECT_EQ(listed(), std::vector<const TChannelConnection*>{Connection}) << "a command to send";
  Connection->PendingCommand = 0;
  answered();
  // What another thread changed is seen at the tick.
  Lte.SetSpeedTestRunning(true);
  Clock.Advance(100);
  Pass(212);
  EXPECT_EQ(listed(), std::vector<const TChannelConnection*>{lte}) << "a speed test";
  Lte.SetSpeedTestRunning(false);
}

// The link stability's tally of the history follows the intervals that
// enter and leave the ring: the same figures as a walk over the whole
// history, whatever the mix and however often the ring wrapped.
TEST(ChannelSupervisionStability, TheTallyGivesWhatAWalkOverTheHistoryGave)
{
  const auto walk = [](const TSocketPerformanceHistory& History, bool Stalled)
  {
    int64_t counted = 0;
    int64_t penalty = 0;
    for (int32_t i = 0; i < History.HistoryLength(); ++i)
    {
      if (History.First().GetRecent(i) <= 0)
        continue;
      ++counted;
      const int32_t loss = History.Loss().GetRecent(i);
      penalty += Stalled || loss >= 25 ? 3 : loss >= 5 ? 2 : loss >= 1 ? 1 : 0;
    }
    return counted == 0 ? 100 : 100 - int32_t(std::lround(double(penalty) / 3.0 / double(counted) * 100.0));
  };
  TSeededRandom random{11};
  for (int32_t length : {1, 2, 7, 60})
  {
    SCOPED_TRACE(length);
    TSocketPerformanceHistory history(length);
    for (int32_t i = 0; i < 20 * length + 13; ++i)
    {
      // Round trips of 0 (no sample), under and over a millisecond; loss on
      // every side of each threshold, and beyond 100.
      static constexpr int64_t RoundTrips[] = {0, 999, 1000, 20000};
      static constexpr int32_t Losses[] = {0, 1, 4, 5, 24, 25, 100, 130, -3};
      history.AddInterval(RoundTrips[random.NextInRange(0, 4)], 1000, Losses[random.NextInRange(0, 9)]);
      for (bool stalled : {false, true})
        ASSERT_EQ(TChannelSupervision::StabilitySample(history, stalled), walk(history, stalled))
            << "interval " << i << (stalled ? " stalled" : "");
    }
  }
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

// Two routing cores' channel sides joined by one socket pair, each end with
// its supervision, on one manual clock: probes, replies and the ping test
// commands really cross.
class ChannelSupervisionPairTest : public ::testing::Test, public test::TTunnelFixture
{
protected:
  struct TEnd
  {
    TTunnelChannel* Channel = nullptr;
    std::unique_ptr<test::TFakeChannelGroup> Group;
    std::unique_ptr<TChannelSide> Side;
    std::unique_ptr<TChannelSupervision> Supervision;
    TChannelConnection* Connection = nullptr;
  };

  ChannelSupervisionPairTest()
  {
    Node.Setmaster(false);
    Clock.Advance(100000);
    SetTick(1000);
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    Build(HubEnd, Channel(Hub, "dsl"), pair[0], true);
    Build(NodeEnd, Channel(Node, "dsl"), pair[1], false);
  }
  ~ChannelSupervisionPairTest() override
  {
    for (TEnd* end : {&HubEnd, &NodeEnd})
    {
      end->Supervision.reset();
      end->Side.reset();
    }
    TickCount100ms.store(0);
  }

  void SetTick(uint32_t Value)
  {
    Now = Value;
    Tick.store(Value);
    TickCount100ms.store(Value);
  }

  void Build(TEnd& End, TTunnelChannel& Channel, int Descriptor, bool Server)
  {
    End.Channel = &Channel;
    End.Group = std::make_unique<test::TFakeChannelGroup>(Channel.GetOwningTunnel());
    TChannelSideOptions side;
    side.Clock = &Clock;
    side.Tick = &Tick;
    side.Hooks = &Hooks;
    side.Groups = &Hooks;
    End.Side = std::make_unique<TChannelSide>(side);
    TChannelSupervisionOptions supervision;
    supervision.Clock = &Clock;
    supervision.Random = &Random;
    supervision.TCP = &NoStatistics;
    End.Supervision = std::make_unique<TChannelSupervision>(*End.Side, supervision);
    uint8_t keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    auto socket = std::make_unique<TStaticKeyVPNSocket>(Descriptor, keys, Server);
    socket->SetTunnelMode(rmUnencrypted);
    socket->SetNonBlocking();
    auto connection = std::make_unique<TChannelConnection>(std::move(socket), &Channel, 0x0A000001);
    connection->Group = End.Group.get();
    End.Connection = &End.Side->AddChannel(std::move(connection));
    End.Group->Members.push_back(End.Connection);
    // As the handshake leaves a channel in data mode.
    Channel.SetStatus(csConnectedPingTest);
    Channel.ResetLatencyAverage(0);
    Channel.SetPingTestStart(Now);
    End.Connection->PendingCommand = TChannelPingTest::CommandStarted;
  }

  // One 100-ms tick of both ends: the supervision, then ten millisecond
  // steps in which each end flushes and reads what the other wrote. A
  // silent node neither reads nor answers.
  void RunTick()
  {
    SetTick(Now + 1);
    HubEnd.Supervision->SuperviseChannels(Now, 100);
    NodeEnd.Supervision->SuperviseChannels(Now, 100);
    for (int round = 0; round < 10; ++round)
    {
      Clock.Advance(5);
      Service(HubEnd);
      if (!NodeSilent)
      {
        ASSERT_TRUE(NodeEnd.Side->ReceiveChannelData(*NodeEnd.Connection, 8));
        Service(NodeEnd);
      }
      Clock.Advance(5);
      ASSERT_TRUE(HubEnd.Side->ReceiveChannelData(*HubEnd.Connection, 8));
    }
  }
  // The millisecond step: the supervision's walk of the listed channels,
  // or, with WalkEveryChannel, every channel as the step once did.
  void Service(TEnd& End)
  {
    if (!WalkEveryChannel)
    {
      End.Supervision->ServiceChannels();
      return;
    }
    TChannelSide& side = *End.Side;
    const auto& channels = side.Channels();
    for (size_t i = channels.size(); i-- > 0;)
    {
      if (i >= channels.size())
        continue;
      TChannelConnection& connection = *channels[i];
      side.CheckProbeTimeout(connection);
      const TSBBSSLVPNSocket* socket = connection.Socket();
      if ((socket != nullptr && socket->HasError()) ||
          (connection.Channel() != nullptr && connection.Channel()->GetStatus() == csError) ||
          !side.FlushChannel(connection))
        side.DropChannel(connection);
    }
  }
  // Connects both ends, then gives the hub's channel the settings' silence
  // limit Multiplier x Optimal.
  void ConnectWithSilenceSettings(uint32_t Optimal, int32_t Multiplier)
  {
    ASSERT_LE(TicksUntilBoth(csConnected, 30), 30u);
    HubEnd.Channel->SetOptimalLatencyBelow(Optimal);
    HubEnd.Channel->GetFinetuning()->SetRetransmissionMultiplier(Multiplier);
    ASSERT_EQ(ChannelSilenceLimitMs(*HubEnd.Channel), int32_t(Optimal) * Multiplier);
  }
  // The node falls quiet: milliseconds until the hub's connection is silent
  // (5 s at the most).
  int64_t MsUntilHubSilent()
  {
    NodeSilent = true;
    const int64_t quiet = Clock.Milliseconds();
    while (!HubEnd.Connection->Silent && Clock.Milliseconds() - quiet < 5000)
      RunTick();
    return Clock.Milliseconds() - quiet;
  }
  // Ticks until both channels are in Status; Limit + 1 when they are not.
  uint32_t TicksUntilBoth(TChannelStatus Status, uint32_t Limit)
  {
    for (uint32_t t = 1; t <= Limit; ++t)
    {
      RunTick();
      if (HubEnd.Channel->GetStatus() == Status && NodeEnd.Channel->GetStatus() == Status)
        return t;
    }
    return Limit + 1;
  }

  TTunnel& Hub = AddTunnel("hub", {"dsl"});
  TTunnel& Node = AddTunnel("node", {"dsl"});
  TManualClock Clock;
  std::atomic<uint32_t> Tick{0};
  uint32_t Now = 0;
  test::TRecordingChannelHooks Hooks;
  TSeededRandom Random{11};
  TFakeTCPStatistics NoStatistics;
  TEnd HubEnd;
  TEnd NodeEnd;
  bool NodeSilent = false;
  bool WalkEveryChannel = false;
};

// The millisecond step walks only the channels with work; a channel left
// out must be one the full walk would have found nothing to do for. The same
// life of a channel pair (ping test, idle ticks, the node falling silent,
// stalling and coming back) is run with both walks: every end's figures
// after every tick are the same.
class TPairRun : public ChannelSupervisionPairTest
{
public:
  explicit TPairRun(bool EveryChannel) { WalkEveryChannel = EveryChannel; }
  void TestBody() override {}

  std::vector<std::string> Life()
  {
    std::vector<std::string> trace;
    const auto note = [&](const char* Phase)
    {
      std::string line = Phase;
      for (TEnd* end : {&HubEnd, &NodeEnd})
      {
        const TChannelConnection& c = *end->Connection;
        line += " | status " + std::to_string(int(end->Channel->GetStatus())) + " latency " +
                std::to_string(end->Channel->GetLatency()) + " probe " + std::to_string(c.ProbeID) + "/" +
                std::to_string(c.AnsweredProbeID) + " round trips " + std::to_string(c.ProbeRoundTrips) +
                " silent " + std::to_string(c.Silent) + "/" + std::to_string(c.SilenceCount) + " last " +
                std::to_string(c.LastLatency) + " received " + std::to_string(c.LastReceiveMs);
      }
      trace.push_back(line);
    };
    for (int i = 0; i < 15; ++i)
    {
      RunTick();
      note("connect");
    }
    for (int i = 0; i < 20; ++i)
    {
      RunTick();
      note("idle");
    }
    NodeSilent = true;
    for (int i = 0; i < 80; ++i)
    {
      RunTick();
      note("silent");
    }
    NodeSilent = false;
    for (int i = 0; i < 40; ++i)
    {
      RunTick();
      note("back");
    }
    return trace;
  }
};

TEST(ChannelSupervisionWalk, TheListedChannelsGiveWhatEveryChannelGave)
{
  std::vector<std::string> every;
  std::vector<std::string> listed;
  {
    TPairRun run(true);
    every = run.Life();
  }
  {
    TPairRun run(false);
    listed = run.Life();
  }
  ASSERT_EQ(every.size(), listed.size());
  for (size_t i = 0; i < every.size(); ++i)
    ASSERT_EQ(every[i], listed[i]) << "tick " << i;
  // The life went through what it should have.
  EXPECT_NE(every[14].find("status " + std::to_string(int(csConnected))), std::string::npos) << every[14];
  EXPECT_NE(std::find_if(every.begin(), every.end(),
                         [](const std::string& L) { return L.find("silent 1/1") != std::string::npos; }),
            every.end());
}

TEST_F(ChannelSupervisionPairTest, BothEndsTestTogetherAndConnect)
{
  test::TCaptureLog log;
  // A ping test of 10 ticks, then one more to learn that the peer is done.
  EXPECT_EQ(TicksUntilBoth(csConnected, 30), 11u);
  EXPECT_GT(HubEnd.Channel->GetLatency(), 0u);
  EXPECT_LT(HubEnd.Channel->GetLatency(), 100u);
  EXPECT_GT(NodeEnd.Channel->GetLatency(), 0u);
  EXPECT_FALSE(HubEnd.Channel->GetRemotePingTestRunning());
  const auto messages = log.Messages();
  for (const char* line : {"[VPN] [hub] [dsl] Remote is done with pingtest, using channel.",
                           "[VPN] [node] [dsl] Remote is done with pingtest, using channel.",
                           "[VPN] [hub] [dsl] Status changed to Connected"})
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}

TEST_F(ChannelSupervisionPairTest, ASilentPeerStallsTheChannelUntilItAnswersAgain)
{
  ASSERT_LE(TicksUntilBoth(csConnected, 30), 30u);
  // Unanswered probes raise the hub's latency past its limit.
  NodeSilent = true;
  uint32_t ticks = 0;
  while (HubEnd.Channel->GetStatus() == csConnected && ticks < 600)
  {
    RunTick();
    ++ticks;
  }
  EXPECT_EQ(HubEnd.Channel->GetStatus(), csConnectedStalled);
  EXPECT_GT(ticks, 10u);
  // Answers again: the latency drops, a new ping test, both use it again.
  NodeSilent = false;
  test::TCaptureLog log;
  EXPECT_LE(TicksUntilBoth(csConnected, 600), 600u);
  const auto messages = log.Messages();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& M)
                         { return M.find("[VPN] [hub] [dsl] Latency dropped to ") == 0; }),
            messages.end());
}

TEST_F(ChannelSupervisionPairTest, AChannelFallsSilentAfterItsLimitLongBeforeItStalls)
{
  ConnectWithSilenceSettings(50, 3);
  TChannelConnection& hub = *HubEnd.Connection;
  // The pair answers within a few milliseconds: the limit in force is the floor.
  ASSERT_GT(hub.ProbeRoundTrips, 10u);
  ASSERT_EQ(ConnectionSilenceLimitMs(hub), MinimumSilenceMs);
  EXPECT_FALSE(hub.Silent);
  test::TCaptureLog log;
  const int64_t found = MsUntilHubSilent();
  // Probes go out once per tick: the oldest unanswered one left at most a
  // tick before the node fell quiet.
  EXPECT_GT(found, MinimumSilenceMs - 100);
  EXPECT_LE(found, MinimumSilenceMs + 100);
  EXPECT_EQ(hub.SilenceCount, 1u);
  // The last answered probe went out before the oldest unanswered one.
  EXPECT_GT(hub.UnconfirmedMs, MinimumSilenceMs);
  EXPECT_LE(hub.UnconfirmedMs, MinimumSilenceMs + 200);
  EXPECT_EQ(HubEnd.Channel->GetStatus(), csConnected);
  EXPECT_TRUE(log.Contains("[VPN] [hub] [dsl] No reply for over 100ms, nothing it carried in the last "));
  // Staying silent is one onset, not one per check.
  for (int i = 0; i < 5; ++i)
    RunTick();
  EXPECT_EQ(hub.SilenceCount, 1u);
  NodeSilent = false;
  for (int i = 0; i < 3 && hub.Silent; ++i)
    RunTick();
  EXPECT_FALSE(hub.Silent);
  EXPECT_TRUE(log.Contains("[VPN] [hub] [dsl] Channel answers again"));
}

// The peer's stream on the group's other channels, as the silence check
// reads it: the freshest of them counts, other groups' and dropped channels
// do not. The figure is kept as channels receive and leave; after every step
// it equals a walk over every channel of the side.
TEST_F(ChannelSupervisionPairTest, ThePeerIsHeardOnTheGroupsOtherChannels)
{
  ConnectWithSilenceSettings(50, 3);
  TChannelSide& side = *HubEnd.Side;
  TChannelConnection& hub = *HubEnd.Connection;
  auto& group = static_cast<test::TFakeChannelGroup&>(*hub.Group);
  const auto walk = [&](const TChannelConnection& of, int64_t now)
  {
    int64_t latest = -1;
    bool others = false;
    for (const auto& other : side.Channels())
      if (other.get() != &of && other->Group != nullptr && other->Group == of.Group && !other->Dropped)
      {
        others = true;
        latest = std::max(latest, other->LastReceiveMs);
      }
    return others ? std::max<int64_t>(now - latest, 0) : -1;
  };
  const auto join = [&](TChannelGroup* to)
  {
    TChannelConnection* c = &side.AddChannel(std::make_unique<TChannelConnection>(nullptr, nullptr, 0));
    c->Group = to;
    if (to == &group)
      group.Members.push_back(c);
    return c;
  };
  // As the reception does; times only move on.
  const auto receive = [&](TChannelConnection* c, int64_t at)
  {
    c->LastReceiveMs = at;
    c->Group->NoteReceive(*c, at);
  };
  const int64_t now = Clock.Milliseconds() + 1000;
  TChannelConnection* stranger = join(NodeEnd.Group.get());
  receive(stranger, now);
  TChannelConnection* sibling = join(&group);
  TChannelConnection* fresher = join(&group);
  TChannelConnection* third = join(&group);

  struct TStep
  {
    const char* Name;
    std::function<void()> Do;
    int64_t HubSees; // OthersQuietMs of the hub channel at now
  };
  const TStep steps[] = {
      {"siblings that never received", [] {}, now},
      {"a sibling received", [&] { receive(sibling, now - 400); }, 400},
      {"a fresher one", [&] { receive(fresher, now - 30); }, 30},
      {"the hub itself receives", [&] { receive(&hub, now - 25); }, 30},
      {"the older sibling again", [&] { receive(sibling, now - 20); }, 20},
      {"the freshest drops", [&] { side.DropChannel(*sibling); }, 30},
      {"the next drops", [&] { side.DropChannel(*fresher); }, now},
      {"the last sibling receives", [&] { receive(third, now - 10); }, 10},
      {"and drops", [&] { side.DropChannel(*third); }, -1},
  };
  for (const TStep& step : steps)
  {
    step.Do();
    EXPECT_EQ(side.OthersQuietMs(hub, now), step.HubSees) << step.Name;
    EXPECT_EQ(side.OthersQuietMs(hub, now), walk(hub, now)) << step.Name;
    for (TChannelConnection* c : group.Members)
      EXPECT_EQ(side.OthersQuietMs(*c, now), walk(*c, now)) << step.Name;
  }
}

// A ping test taken while the link was busy leaves OptimalLatencyBelow far
// too high (here a silence limit of 1.8 s); the probes answered since then
// say the channel answers in milliseconds, and a dead one is missed as fast.
TEST_F(ChannelSupervisionPairTest, AnInflatedConnectFigureDoesNotDelayTheSilence)
{
  ConnectWithSilenceSettings(450, 4);
  TChannelConnection& hub = *HubEnd.Connection;
  EXPECT_LE(MsUntilHubSilent(), MinimumSilenceMs + 100);
  EXPECT_TRUE(hub.Silent);
  // The late answers that end it raise the limit again: a channel that has
  // just been away is given longer before it counts as silent once more.
  NodeSilent = false;
  for (int i = 0; i < 3 && hub.Silent; ++i)
    RunTick();
  EXPECT_FALSE(hub.Silent);
  EXPECT_GT(ConnectionSilenceLimitMs(hub), 4 * MinimumSilenceMs);
  EXPECT_LE(ConnectionSilenceLimitMs(hub), 1800);
}

// The limit in force from the answered probes' round trips: the multiplier x
// the smoothed round trip + 4 x its deviation, between the floor and the
// settings' limit (here 4 x 100 ms unless the multiplier differs).
TEST(ChannelSilenceLimit, AnsweredProbesLowerTheSettingsLimitOnly)
{
  test::TTunnelFixture tunnels;
  TTunnelChannel& channel = tunnels.Channel(tunnels.AddTunnel("t", {"c"}), "c");
  channel.SetOptimalLatencyBelow(100);
  const std::vector<int32_t> steady40(30, 40);
  std::vector<int32_t> wandering;
  for (int i = 0; i < 30; ++i)
    wandering.push_back(i % 2 == 0 ? 10 : 150);
  std::vector<int32_t> lateAnswer(30, 5);
  lateAnswer.push_back(1000);
  const struct
  {
    const char* Name;
    int32_t Multiplier;
    std::vector<int32_t> Samples;
    int32_t Limit;
  } cases[] = {
      {"nothing answered yet: the settings' limit", 4, {}, 400},
      {"a first answer of 30 ms: mean 30, deviation 15", 4, {30}, 4 * 30 + 4 * 15},
      {"a first answer of 20 ms, multiplier 8", 8, {20}, 8 * 20 + 4 * 10},
      {"steady 40 ms: the deviation dies away", 4, steady40, 160},
      {"steady 40 ms, multiplier 2: the floor", 2, steady40, MinimumSilenceMs},
      {"answers that wander keep the settings' limit", 4, wandering, 400},
      {"one late answer after quick ones", 4, lateAnswer, 400},
      {"negative samples are no samples", 4, {-1}, 400},
  };
  for (const auto& c : cases)
  {
    channel.GetFinetuning()->SetRetransmissionMultiplier(c.Multiplier);
    TChannelConnection connection(nullptr, &channel, 0);
    for (const int32_t sample : c.Samples)
      NoteProbeRoundTrip(connection, sample);
    EXPECT_EQ(ConnectionSilenceLimitMs(connection), c.Limit) << c.Name;
  }
  TChannelConnection orphan(nullptr, nullptr, 0);
  EXPECT_EQ(ConnectionSilenceLimitMs(orphan), MinimumSilenceMs);
}

// Limit 400 ms: late probes alone are a slow channel while the peer's stream
// still arrives.
TEST(ChannelSilenceOnset, LateProbesAndAQuietPeer)
{
  test::TTunnelFixture tunnels;
  TTunnelChannel& channel = tunnels.Channel(tunnels.AddTunnel("t", {"c"}), "c");
  channel.GetFinetuning()->SetRetransmissionMultiplier(4);
  channel.SetOptimalLatencyBelow(100);
  // Others: the peer's quiet on the group's other channels (-1: none). A
  // peer quiet everywhere paused itself; that is no link's silence.
  const struct
  {
    int32_t Unanswered;
    int32_t Answered;
    int64_t Quiet;
    bool Silent;
    int32_t Unconfirmed;
    int64_t Others;
  } cases[] = {
      {401, 500, 201, true, 500, -1},  {400, 500, 1000, false, 0, -1}, {401, 500, 200, false, 0, -1},
      {5000, 500, 30, false, 0, -1},   {401, 300, 401, true, 401, -1}, {401, 500, 201, true, 500, 0},
      {401, 500, 201, true, 500, 200}, {401, 500, 201, false, 0, 201}, {5000, 500, 5000, false, 0, 5000}};
  // The group's count moves with every onset of any of its channels, so the
  // bonding engine looks at the channels of that group only.
  test::TFakeChannelGroup group(nullptr);
  uint32_t onsets = 0;
  for (const auto& c : cases)
  {
    TChannelConnection connection(nullptr, &channel, 0);
    connection.Group = &group;
    EXPECT_EQ(CheckChannelSilence(connection, c.Unanswered, c.Answered, c.Quiet, c.Others), c.Silent)
        << c.Unanswered << " " << c.Quiet << " " << c.Others;
    EXPECT_EQ(connection.Silent, c.Silent);
    EXPECT_EQ(connection.SilenceCount, c.Silent ? 1u : 0u);
    onsets += c.Silent ? 1 : 0;
    EXPECT_EQ(group.SilenceCount, onsets);
    EXPECT_EQ(connection.UnconfirmedMs, c.Unconfirmed);
    if (c.Silent)
    {
      // One onset, however long it lasts.
      EXPECT_FALSE(CheckChannelSilence(connection, c.Unanswered + 100, c.Answered, c.Quiet + 100));
      EXPECT_EQ(connection.SilenceCount, 1u);
      EXPECT_EQ(group.SilenceCount, onsets);
    }
    EXPECT_EQ(EndChannelSilence(connection), c.Silent);
    EXPECT_FALSE(connection.Silent);
  }
  EXPECT_GT(onsets, 1u);
}

TEST(ChannelSilenceLimit, TheMultiplierTimesTheOptimalLatencyAtLeastTheFloor)
{
  test::TTunnelFixture tunnels;
  TTunnelChannel& channel = tunnels.Channel(tunnels.AddTunnel("t", {"c"}), "c");
  const struct
  {
    int32_t Multiplier;
    uint32_t Optimal;
    int32_t Limit;
  } cases[] = {{4, 250, 1000}, {4, 126, 504}, {2, 130, 260}, {10, 2500, 25000}, {2, 5, MinimumSilenceMs}};
  for (const auto& c : cases)
  {
    channel.GetFinetuning()->SetRetransmissionMultiplier(c.Multiplier);
    channel.SetOptimalLatencyBelow(c.Optimal);
    EXPECT_EQ(ChannelSilenceLimitMs(channel), c.Limit) << c.Multiplier << " x " << c.Optimal;
  }
}

} // namespace
} // namespace corvalin
