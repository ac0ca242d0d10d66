// The routing core as the handshakes' data plane: published on their
// environment while it exists, and the road from a finished handshake into
// the thread's channel join.
#include "routingcore/channeldataplane.h"

#include "routingcore/routeregistry.h"
#include "routingcore/routingcorethread.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/handshakeenvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvalin::test
{

namespace
{

// Gives up the processor instead of waiting, so nothing that sleeps on this clock can slow the
// test down, while other threads still get their turn.
class TInstantClock : public TClockSource
{
public:
  void Sleep(uint32_t) const override { std::this_thread::yield(); }
};

TEST(ChannelDataPlaneTest, FinishedChannelReachesTheThreadsChannelJoin)
{
  TCaptureLog Capture;
  TFakeCommandRunner Commands;
  TRouteRegistry Registry{nullptr};
  TInstantClock Clock;
  TRoutingCoreThreadOptions Options;
  Options.Clock = &Clock;
  // Leaves the test free of any need for a particular processor.
  Options.PinToCPU = false;
  Options.PacketLowMark = 2;
  Options.PacketHighMark = 4;
  TRoutingCoreThread Thread(Registry, Options);
  TTunnelFixture Tunnels;
  TTunnel& Hq = Tunnels.AddTunnel("hq", {"wan1"});
  THandshakeEnvironment Environment;
  {
    // The plane puts its address into the environment when it is built and takes it out when the
    // block ends. The environment is declared outside the block because it has to outlive the
    // plane.
    TRoutingCoreChannelDataPlane Plane(Thread, &Environment);
    IChannelDataPlane* Published = Environment.DataPlane.load();
    ASSERT_EQ(Published, &Plane);
    EXPECT_FALSE(Published->DataPlaneReady());

    // Everything is filled in before the move, since ownership passes to the queue with it.
    auto Connection = std::make_unique<TChannelHandOff>();
    Connection->Socket = TSBBSSLVPNSocket::CreateClientSocket(0, nullptr, {}, {}, nullptr);
    Connection->Channel = &TTunnelFixture::Channel(Hq, "wan1");
    Connection->Tunnel = &Hq;
    Connection->PeerBootID = "boot";
    Published->QueueNewChannel(std::move(Connection));
    // Queueing only hands the channel over. The test takes the thread's part and calls the join
    // itself, and only then is the channel among the thread's channels and the connection logged.
    Thread.ChannelJoin().AcceptNewChannels(Thread.Channels());
    ASSERT_EQ(Thread.Channels().Channels().size(), 1u);
    EXPECT_TRUE(Capture.Contains("[VPN] [hq] Tunnel connected by a new channel"));
  }
  EXPECT_EQ(Environment.DataPlane.load(), nullptr);
}

} // namespace

} // namespace corvalin::test
