// New channels joining their tunnels on the routing core thread: the first
// channel makes the group, later ones join it, a new boot of the peer is
// refused while the old one still has channels and replaces an empty group,
// the same boot revives an empty group; the channel side owns what joined,
// and an empty group expires through the join's directory.
#include "routingcore/channeljoin.h"

#include "routingcore/channelside.h"
#include "routingcore/channelsupervision.h"
#include "routingcore/tunnelstatefeed.h"
#include "tests/support/manualclock.h"

#include "foundation/threadqueues.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace corvalin::test
{

namespace
{

class TFakeJoinHooks : public TChannelJoinHooks
{
public:
  void GroupCreated(TJoinedTunnelGroup& Group) override
  {
    Calls.push_back("created " + Group.PeerBootID);
    if (OnCreated)
      OnCreated();
  }
  void GroupForgotten(TJoinedTunnelGroup& Group) override
  {
    Calls.push_back("forgotten " + Group.PeerBootID);
  }
  void ChannelJoined(TJoinedTunnelGroup& Group, TChannelConnection&) override
  {
    Calls.push_back("joined " + std::to_string(Group.Channels.size()));
    if (OnJoined)
      OnJoined();
  }
  void TargetUp(TJoinedTunnelGroup& Group) override
  {
    Calls.push_back("up " + std::to_string(Group.TargetID()));
  }

  std::vector<std::string> Calls;
  std::function<void()> OnJoined;
  std::function<void()> OnCreated;
};

class ChannelJoinTest : public ::testing::Test, protected TTunnelFixture
{
protected:
  ChannelJoinTest() : Hq(AddTunnel("hq", {"wan1", "wan2", "wan3"})) {}

  // Queues a connection of Channel from the peer's boot BootID.
  TChannelHandOff* Queue(const char* Channel, const std::string& BootID)
  {
    auto Connection = std::make_unique<TChannelHandOff>();
    Connection->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
    Connection->Channel = &TTunnelFixture::Channel(Hq, Channel);
    Connection->Tunnel = &Hq;
    Connection->PeerBootID = BootID;
    Connection->Channel->SetStatus(csConnectedPingTest);
    TChannelHandOff* Raw = Connection.get();
    NewChannels.Push(Connection.release());
    return Raw;
  }
  TTunnelChannel& Ch(const char* Name) { return TTunnelFixture::Channel(Hq, Name); }

  TCaptureLog Capture;
  TTunnel& Hq;
  TLockedThreadPointerQueue NewChannels{8};
  TFakeJoinHooks Hooks;
  uint32_t Now = 77;
  TChannelJoin Join{NewChannels, Hooks, [this] { return Now; }};
  TManualClock Clock;
  std::atomic<uint32_t> Tick{1000};
  std::unique_ptr<TChannelSide> Side = MakeSide();

  std::unique_ptr<TChannelSide> MakeSide()
  {
    TChannelSideOptions Options;
    Options.Clock = &Clock;
    Options.Tick = &Tick;
    Options.Groups = &Join;
    return std::make_unique<TChannelSide>(Options);
  }
  void Accept() { Join.AcceptNewChannels(*Side); }
};

TEST_F(ChannelJoinTest, FirstChannelMakesTheGroupAndLaterOnesJoinIt)
{
  Ch("wan1").SetPacketLossAndLinkStability(30, 10);
  Queue("wan1", "boot-a");
  Accept();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_NE(Group, nullptr);
  ASSERT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Group->PeerBootID, "boot-a");
  EXPECT_EQ(Ch("wan1").GetPacketLoss(), 0);
  EXPECT_EQ(Ch("wan1").GetLastActivity(), 77u);
  const TChannelConnection& Joined = *Group->Channels[0];
  EXPECT_EQ(Joined.Epoll.Kind, esChannel);
  EXPECT_EQ(Joined.Epoll.Owner, &Joined);
  EXPECT_EQ(Joined.Group, Group);
  EXPECT_EQ(Joined.Channel(), &Ch("wan1"));
  EXPECT_EQ(Joined.PendingCommand, 20);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel connected by a new channel"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Segmentation ID 0"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Remote router has a total bonding capacity of " +
                               std::to_string(Hq.GetRemoteCapacity() / 1000) + " MBit/s"));
  EXPECT_FALSE(Capture.Contains("new channel count"));

  Queue("wan2", "boot-a");
  Accept();
  EXPECT_EQ(Group->Channels.size(), 2u);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan2] New tunnel channel connected, new channel count: 2"));
  const std::string Up = "up " + std::to_string(Hq.GetRoutingTargetID());
  EXPECT_EQ(Hooks.Calls, (std::vector<std::string>{"created boot-a", Up, "joined 1", "joined 2"}));
  EXPECT_EQ(Side->Channels().size(), 2u);
}

class TFixedWANLink : public TChannelWANLink
{
public:
  std::string Name() const override { return "eth1"; }
  uint32_t CapacityToWAN() const override { return 20000; }
  uint32_t CapacityFromWAN() const override { return 50000; }
};

TEST_F(ChannelJoinTest, ChannelsLeavingThroughTheWANPortReportItsCapacities)
{
  struct TCase
  {
    const char* Channel;
    bool OverHubWAN; // what the handshake found
    bool PortKnown;  // the routing core was given the port
    bool Reported;
  };
  const TCase Cases[] = {
      {"wan1", true, true, true},
      {"wan2", false, true, false}, // a hub's accepted channel
      {"wan3", true, false, false}, // a device without the port
  };
  TFixedWANLink Port;
  TChannelSupervisionOptions Options;
  Options.Clock = &Clock;
  TChannelSupervision Supervision(*Side, Options);
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Channel);
    Join.SetWANLink(C.PortKnown ? &Port : nullptr);
    Queue(C.Channel, "boot-a")->OverHubWAN = C.OverHubWAN;
    Accept();
    TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
    ASSERT_NE(Group, nullptr);
    TChannelConnection& Joined = *Group->Channels.back();
    ASSERT_EQ(Joined.Channel(), &Ch(C.Channel));
    EXPECT_EQ(Joined.WANLink, C.Reported ? &Port : nullptr);
    // The next pass of the supervision queues the report for the peer.
    Supervision.SuperviseChannels(++Tick, 100);
    EXPECT_EQ(Joined.CapacityReportPending, C.Reported);
    EXPECT_EQ(Joined.ReportedCapacityToWAN, C.Reported ? 20000u : 0u);
    EXPECT_EQ(Joined.ReportedCapacityFromWAN, C.Reported ? 50000u : 0u);
  }
}

TEST_F(ChannelJoinTest, APassJoinsForItsBudgetAndLeavesTheRestQueuedInOrder)
{
  // Each join costs 8 ms: a 20 ms budget ends the pass after the third, 24 ms in.
  Hooks.OnJoined = [this] { Clock.Advance(8); };
  for (const char* Name : {"wan1", "wan2", "wan3"})
    Queue(Name, "boot-a");
  auto* Other = static_cast<TTunnel*>(List->AddNewItem("branch", true));
  Other->Setpassword("secret");
  Other->GetTunnelChannelList()->AddNewItem("dsl", true);
  auto Late = std::make_unique<TChannelHandOff>();
  Late->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
  Late->Channel = Other->GetTunnelChannelList()->FindChannel("dsl");
  Late->Tunnel = Other;
  Late->PeerBootID = "boot-b";
  NewChannels.Push(Late.release());

  Other->GetTunnelChannelList()->FindChannel("dsl")->SetAwaitingDataPlane(true);
  Ch("wan1").SetAwaitingDataPlane(true);
  Join.AcceptNewChannels(*Side, &Clock, 20);
  EXPECT_EQ(Side->Channels().size(), 3u);
  EXPECT_EQ(Join.FindGroup(Other->GetRoutingTargetID()), nullptr) << "the fourth waits";
  EXPECT_FALSE(Ch("wan1").AwaitingDataPlane()) << "joined";
  EXPECT_TRUE(Other->GetTunnelChannelList()->FindChannel("dsl")->AwaitingDataPlane()) << "still queued";
  // A pass always joins one, however slow.
  Hooks.OnJoined = [this] { Clock.Advance(500); };
  Join.AcceptNewChannels(*Side, &Clock, 20);
  EXPECT_EQ(Side->Channels().size(), 4u);
  ASSERT_NE(Join.FindGroup(Other->GetRoutingTargetID()), nullptr);
  EXPECT_FALSE(Other->GetTunnelChannelList()->FindChannel("dsl")->AwaitingDataPlane());
  EXPECT_EQ(Join.FindGroup(Hq.GetRoutingTargetID())->Channels.size(), 3u);
}

TEST_F(ChannelJoinTest, AChannelLeavesTheJoinWaitWithAFreshActivityTime)
{
  // The supervision reads the waiting flag and the activity time from its own
  // thread while a group is still being made: once the flag is clear, the
  // time must already be the join's, not the handshake's.
  Ch("wan1").SetLastActivity(3);
  Ch("wan1").SetAwaitingDataPlane(true);
  bool Seen = false;
  Hooks.OnCreated = [&]
  {
    Seen = true;
    EXPECT_FALSE(Ch("wan1").AwaitingDataPlane());
    EXPECT_EQ(Ch("wan1").GetLastActivity(), 77u);
  };
  Queue("wan1", "boot-a");
  Accept();
  EXPECT_TRUE(Seen);
}

TEST_F(ChannelJoinTest, NewBootIsRefusedWhileTheOldOneHasChannelsAndThenReplacesTheGroup)
{
  Queue("wan1", "boot-a");
  Accept();
  Queue("wan2", "boot-b");
  Accept();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Ch("wan2").GetStatus(), csDisconnected);
  EXPECT_TRUE(
      Capture.Contains("[VPN] [hq] [wan2] A split brain situation has occured on the remote stacking Node, "
                       "channel will be disconnected."));

  Side->DropChannel(*Group->Channels[0]);
  EXPECT_TRUE(Group->Channels.empty());
  Capture.Clear();
  Queue("wan3", "boot-b");
  Accept();
  Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_NE(Group, nullptr);
  EXPECT_EQ(Group->PeerBootID, "boot-b");
  EXPECT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Join.GroupCount(), 1);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel connected by a new channel"));
  EXPECT_TRUE(
      Capture.Contains("[VPN] [hq] Forcing to forget about this tunnel, not waiting for a reconnect"));
  EXPECT_EQ(Hooks.Calls[Hooks.Calls.size() - 4], "forgotten boot-a");
}

TEST_F(ChannelJoinTest, SameBootRevivesAnEmptyGroup)
{
  Queue("wan1", "boot-a");
  Accept();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  Side->DropChannel(*Group->Channels[0]);
  Capture.Clear();
  Queue("wan1", "boot-a");
  Accept();
  EXPECT_EQ(Join.FindGroup(Hq.GetRoutingTargetID()), Group);
  EXPECT_EQ(Group->Channels.size(), 1u);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel reconnected by a new channel"));
  EXPECT_FALSE(Capture.Contains("Tunnel connected by a new channel"));
  EXPECT_EQ(
      std::count_if(Hooks.Calls.begin(), Hooks.Calls.end(), [](auto& C) { return C.rfind("up ", 0) == 0; }),
      2);
}

TEST_F(ChannelJoinTest, EmptyGroupExpiresAfterTheReconnectWaitOnly)
{
  Queue("wan1", "boot-a");
  Accept();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  Join.ExpireGroups(*Side);
  EXPECT_EQ(Join.GroupCount(), 1) << "a group with channels stays";
  Side->DropChannel(*Group->Channels[0]);
  Clock.Advance(TChannelSide::ReconnectWaitMs - 1);
  Join.ExpireGroups(*Side);
  EXPECT_EQ(Join.GroupCount(), 1);
  Clock.Advance(1);
  Join.ExpireGroups(*Side);
  EXPECT_EQ(Join.GroupCount(), 0);
  EXPECT_EQ(Hooks.Calls.back(), "forgotten boot-a");
}

// The tunnel's state record follows its group: up with the first channel,
// its route flags republished while it stays up, down when the last channel
// goes and when the group is forgotten.
TEST_F(ChannelJoinTest, TunnelStateRecordsFollowTheGroup)
{
  TInterfaceNotificationManager Notifications;
  Notifications.SetUnsubscribeTimeout(10);
  TTunnelStateFeed Feed(Notifications);
  TInterfaceNotificationClient Reader(&Notifications, false);
  Reader.Subscribe(0);
  const int32_t Target = Hq.GetRoutingTargetID();
  auto Record = [&]() -> std::string
  {
    Feed.Publish(Join);
    Notifications.ProcessRequests();
    Reader.ProcessIncoming();
    const TInterfaceState* State = Reader.FindInterface(Target);
    if (State == nullptr)
      return "none";
    // The route bits (PushRoutes 0x80, AcceptRoutes 0x40); the tunnel's others ride along.
    return std::string(State->State == InterfaceStateUp ? "up" : "down") + " kind " +
           std::to_string(State->Attribute) + " flags " + std::to_string(State->Flags & 0xC0);
  };
  EXPECT_EQ(Record(), "none");

  Hq.SetPushRoutes(true);
  Queue("wan1", "boot-a");
  Accept();
  EXPECT_EQ(Record(), "up kind 0 flags 128");
  Hq.SetAcceptRoutes(true);
  EXPECT_EQ(Record(), "up kind 0 flags 192");

  TJoinedTunnelGroup* Group = Join.FindGroup(Target);
  Side->DropChannel(*Group->Channels[0]);
  EXPECT_EQ(Record(), "down kind 0 flags 192");
  Queue("wan2", "boot-a");
  Accept();
  EXPECT_EQ(Record(), "up kind 0 flags 192");

  Group = Join.FindGroup(Target);
  Side->DropChannel(*Group->Channels[0]);
  Clock.Advance(TChannelSide::ReconnectWaitMs);
  Join.ExpireGroups(*Side);
  ASSERT_EQ(Join.GroupCount(), 0);
  EXPECT_EQ(Record(), "down kind 0 flags 192");
  EXPECT_TRUE(Feed.Published().empty());
}

// Many tunnels joining, dropping their channels and expiring between passes:
// every tunnel's record says what its group says, and the list of published
// tunnels holds exactly those with a record, ascending.
TEST_F(ChannelJoinTest, TheStatesOfManyTunnelsFollowTheirGroups)
{
  TInterfaceNotificationManager Notifications;
  Notifications.SetUnsubscribeTimeout(10);
  TTunnelStateFeed Feed(Notifications);
  TInterfaceNotificationClient Reader(&Notifications, false);
  Reader.Subscribe(0);
  std::vector<TTunnel*> Tunnels{&Hq};
  for (const char* Name : {"b", "c", "d", "e", "f"})
    Tunnels.push_back(&AddTunnel(Name, {"wan1"}));
  // Every tunnel's record after a pass: none, up or down.
  auto Records = [&]
  {
    Feed.Publish(Join);
    Notifications.ProcessRequests();
    Reader.ProcessIncoming();
    std::string Line;
    for (TTunnel* T : Tunnels)
    {
      const TInterfaceState* State = Reader.FindInterface(T->GetRoutingTargetID());
      Line += State == nullptr ? "-" : State->State == InterfaceStateUp ? "U" : "D";
    }
    return Line;
  };
  auto Connect = [&](size_t I)
  {
    auto Connection = std::make_unique<TChannelHandOff>();
    Connection->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
    Connection->Channel = &TTunnelFixture::Channel(*Tunnels[I], "wan1");
    Connection->Tunnel = Tunnels[I];
    Connection->PeerBootID = "boot-" + std::to_string(I);
    Connection->Channel->SetStatus(csConnectedPingTest);
    NewChannels.Push(Connection.release());
  };
  auto Drop = [&](size_t I)
  {
    TJoinedTunnelGroup* Group = Join.FindGroup(Tunnels[I]->GetRoutingTargetID());
    ASSERT_NE(Group, nullptr);
    Side->DropChannel(*Group->Channels[0]);
  };
  // The published list: ascending, and the tunnels with a record.
  auto Listed = [&]
  {
    const std::vector<int32_t>& Published = Feed.Published();
    EXPECT_TRUE(std::is_sorted(Published.begin(), Published.end()));
    std::string Line;
    for (TTunnel* T : Tunnels)
      Line += std::count(Published.begin(), Published.end(), T->GetRoutingTargetID()) == 1 ? "L" : ".";
    return Line;
  };

  for (size_t I : {5, 0, 3})
    Connect(I);
  Accept();
  EXPECT_EQ(Records(), "U--U-U");
  EXPECT_EQ(Listed(), "L..L.L");

  Connect(1);
  Connect(4);
  Accept();
  Drop(3);
  EXPECT_EQ(Records(), "UU-DUU");
  EXPECT_EQ(Listed(), "LL.LLL");

  // The first, a middle and the last group go at once.
  Drop(0);
  Drop(5);
  Clock.Advance(TChannelSide::ReconnectWaitMs);
  Join.ExpireGroups(*Side);
  EXPECT_EQ(Records(), "DU-DUD");
  EXPECT_EQ(Listed(), ".L..L.");

  Connect(3);
  Connect(2);
  Accept();
  EXPECT_EQ(Records(), "DUUUUD");
  EXPECT_EQ(Listed(), ".LLLL.");
  EXPECT_EQ(Records(), "DUUUUD");
  EXPECT_EQ(Listed(), ".LLLL.");

  // Neighbours that go in one pass: none is passed over.
  for (size_t I : {1, 2, 3, 4})
    Drop(I);
  Clock.Advance(TChannelSide::ReconnectWaitMs);
  Join.ExpireGroups(*Side);
  EXPECT_EQ(Join.GroupCount(), 0);
  EXPECT_TRUE(Join.Groups().empty());
  EXPECT_EQ(Records(), "DDDDDD");
  EXPECT_EQ(Listed(), "......");
}

// A list whose pool is down to the other publishers' share never holds up
// the routing core: the change waits, logged once.
TEST_F(ChannelJoinTest, TunnelStatesNeverWaitForAFreeRecord)
{
  TSharedListManager Notifications(sizeof(TInterfaceState), TTunnelStateFeed::ReservedItems,
                                   "InterfaceNotification");
  Notifications.SetUnsubscribeTimeout(10);
  TTunnelStateFeed Feed(Notifications);
  Queue("wan1", "boot-a");
  Accept();
  Feed.Publish(Join);
  Feed.Publish(Join);
  EXPECT_EQ(Notifications.FreeItemCount(), TTunnelStateFeed::ReservedItems);
  const auto Lines = Capture.Messages();
  EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                          [](const std::string& L)
                          { return L.find("Tunnel states wait for free records") != std::string::npos; }),
            1);
}

TEST(ChannelJoinEndTest, QueuedHandOffsAreClosedAtTheEnd)
{
  TCaptureLog Capture;
  TTunnelFixture Fixture;
  TTunnel& Hq = Fixture.AddTunnel("hq", {"wan1"});
  TLockedThreadPointerQueue Queue(4);
  TFakeJoinHooks Hooks;
  {
    TChannelJoin Join(Queue, Hooks, {});
    auto HandOff = std::make_unique<TChannelHandOff>();
    HandOff->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
    HandOff->Channel = &TTunnelFixture::Channel(Hq, "wan1");
    HandOff->Tunnel = &Hq;
    HandOff->Channel->SetStatus(csConnectedPingTest);
    Queue.Push(HandOff.release());
  }
  EXPECT_EQ(TTunnelFixture::Channel(Hq, "wan1").GetStatus(), csDisconnected);
}

} // namespace

} // namespace corvalin::test
