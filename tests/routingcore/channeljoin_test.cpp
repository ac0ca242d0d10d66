// New channels joining their tunnels on the routing core thread: the first
// channel makes the group, later ones join it, a new boot of the peer is
// refused while the old one still has channels and replaces an empty group,
// the same boot revives an empty group.
#include "routingcore/channeljoin.h"

#include "foundation/threadqueues.h"
#include "support/capturelog.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/tunnelfixture.h"

#include <gtest/gtest.h>

using namespace corvalin;
using namespace corvalin::test;

namespace
{

class TFakeJoinHooks : public TChannelJoinHooks
{
public:
  void GroupCreated(TJoinedTunnelGroup& Group) override { Calls.push_back("created " + Group.PeerBootID); }
  void GroupForgotten(TJoinedTunnelGroup& Group) override
  {
    Calls.push_back("forgotten " + Group.PeerBootID);
  }
  void ChannelJoined(TJoinedTunnelGroup& Group, TJoinedChannel&) override
  {
    Calls.push_back("joined " + std::to_string(Group.Channels.size()));
  }
  void TargetUp(TJoinedTunnelGroup& Group) override
  {
    Calls.push_back("up " + std::to_string(Group.TargetID));
  }
  bool AddToEpoll(TEpollSource& Source) override
  {
    Polled.push_back(Source.Descriptor);
    return EpollWorks;
  }

  std::vector<std::string> Calls;
  std::vector<int32_t> Polled;
  bool EpollWorks = true;
};

class ChannelJoinTest : public ::testing::Test, protected TTunnelFixture
{
protected:
  ChannelJoinTest() : Hq(AddTunnel("hq", {"wan1", "wan2", "wan3"})) {}

  // Queues a connection of Channel from the peer's boot BootID.
  TChannelConnection* Queue(const char* Channel, const std::string& BootID)
  {
    auto Connection = std::make_unique<TChannelConnection>();
    Connection->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
    Connection->Channel = &TTunnelFixture::Channel(Hq, Channel);
    Connection->Tunnel = &Hq;
    Connection->PeerBootID = BootID;
    Connection->Channel->SetStatus(csConnectedPingTest);
    TChannelConnection* Raw = Connection.get();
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
};

TEST_F(ChannelJoinTest, FirstChannelMakesTheGroupAndLaterOnesJoinIt)
{
  Ch("wan1").SetPacketLossAndLinkStability(30, 10);
  TChannelConnection* First = Queue("wan1", "boot-a");
  Join.AcceptNewChannels();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_NE(Group, nullptr);
  ASSERT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Group->PeerBootID, "boot-a");
  EXPECT_EQ(Ch("wan1").GetPacketLoss(), 0);
  EXPECT_EQ(Ch("wan1").GetLastActivity(), 77u);
  const TJoinedChannel& Joined = *Group->Channels[0];
  EXPECT_EQ(Joined.Source.Kind, esChannel);
  EXPECT_EQ(Joined.Source.Descriptor, First->Socket->Handle());
  EXPECT_EQ(Joined.Source.Owner, &Joined);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel connected by a new channel"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Segmentation ID 0"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Remote router has a total bonding capacity of " +
                               std::to_string(Hq.GetRemoteCapacity() / 1000) + " MBit/s"));
  EXPECT_FALSE(Capture.Contains("new channel count"));

  Queue("wan2", "boot-a");
  Join.AcceptNewChannels();
  EXPECT_EQ(Group->Channels.size(), 2u);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan2] New tunnel channel connected, new channel count: 2"));
  const std::string Up = "up " + std::to_string(Hq.GetRoutingTargetID());
  EXPECT_EQ(Hooks.Calls, (std::vector<std::string>{"created boot-a", Up, "joined 1", "joined 2"}));
  EXPECT_EQ(Hooks.Polled.size(), 2u);
  EXPECT_EQ(Join.Channels().size(), 2u);
}

TEST_F(ChannelJoinTest, NewBootIsRefusedWhileTheOldOneHasChannelsAndThenReplacesTheGroup)
{
  Queue("wan1", "boot-a");
  Join.AcceptNewChannels();
  Queue("wan2", "boot-b");
  Join.AcceptNewChannels();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Ch("wan2").GetStatus(), csDisconnected);
  EXPECT_TRUE(
      Capture.Contains("[VPN] [hq] [wan2] A split brain situation has occured on the remote stacking Node, "
                       "channel will be disconnected."));

  Join.RemoveChannel(*Group->Channels[0]);
  EXPECT_EQ(Ch("wan1").GetStatus(), csDisconnected);
  Capture.Clear();
  Queue("wan3", "boot-b");
  Join.AcceptNewChannels();
  Group = Join.FindGroup(Hq.GetRoutingTargetID());
  ASSERT_NE(Group, nullptr);
  EXPECT_EQ(Group->PeerBootID, "boot-b");
  EXPECT_EQ(Group->Channels.size(), 1u);
  EXPECT_EQ(Join.GroupCount(), 1);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel connected by a new channel"));
  EXPECT_EQ(Hooks.Calls[Hooks.Calls.size() - 4], "forgotten boot-a");
}

TEST_F(ChannelJoinTest, SameBootRevivesAnEmptyGroup)
{
  Queue("wan1", "boot-a");
  Join.AcceptNewChannels();
  TJoinedTunnelGroup* Group = Join.FindGroup(Hq.GetRoutingTargetID());
  Join.RemoveChannel(*Group->Channels[0]);
  Capture.Clear();
  Queue("wan1", "boot-a");
  Join.AcceptNewChannels();
  EXPECT_EQ(Join.FindGroup(Hq.GetRoutingTargetID()), Group);
  EXPECT_EQ(Group->Channels.size(), 1u);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel reconnected by a new channel"));
  EXPECT_FALSE(Capture.Contains("Tunnel connected by a new channel"));
  EXPECT_EQ(
      std::count_if(Hooks.Calls.begin(), Hooks.Calls.end(), [](auto& C) { return C.rfind("up ", 0) == 0; }),
      2);
}

TEST_F(ChannelJoinTest, ChannelThatCannotBePolledLeavesAgain)
{
  Hooks.EpollWorks = false;
  Queue("wan1", "boot-a");
  Join.AcceptNewChannels();
  EXPECT_TRUE(Join.Channels().empty());
  EXPECT_TRUE(Join.FindGroup(Hq.GetRoutingTargetID())->Channels.empty());
  EXPECT_EQ(Ch("wan1").GetStatus(), csDisconnected);
}

TEST(ChannelJoinEndTest, QueuedAndJoinedConnectionsAreClosedAtTheEnd)
{
  TCaptureLog Capture;
  TTunnelFixture Fixture;
  TTunnel& Hq = Fixture.AddTunnel("hq", {"wan1", "wan2"});
  TLockedThreadPointerQueue Queue(4);
  TFakeJoinHooks Hooks;
  {
    TChannelJoin Join(Queue, Hooks, {});
    for (const char* Name : {"wan1", "wan2"})
    {
      auto Connection = std::make_unique<TChannelConnection>();
      Connection->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
      Connection->Channel = &TTunnelFixture::Channel(Hq, Name);
      Connection->Tunnel = &Hq;
      Connection->Channel->SetStatus(csConnectedPingTest);
      Queue.Push(Connection.release());
      if (std::string(Name) == "wan1")
        Join.AcceptNewChannels();
    }
  }
  EXPECT_EQ(TTunnelFixture::Channel(Hq, "wan1").GetStatus(), csDisconnected);
  EXPECT_EQ(TTunnelFixture::Channel(Hq, "wan2").GetStatus(), csDisconnected);
}

} // namespace
