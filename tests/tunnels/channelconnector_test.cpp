// The node's walk that starts connection attempts: only disconnected,
// enabled channels of enabled node tunnels get one.
#include "foundation/currentthread.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/channelconnector.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvalin::test
{

namespace
{

TEST(ChannelConnectorTest, OnlyDisconnectedEnabledChannelsOfNodeTunnelsConnect)
{
  TCaptureLog Capture;
  THandshakeFixture F;
  TTunnel& Node = F.Hq();
  Node.Setmaster(false);
  Node.Sethostname("192.0.2.1");
  TTunnel& Hub = F.AddTunnel("hub", {"wan1"});
  Hub.Setmaster(true);
  F.Channel(Hub, "wan1").Setenabled(true);
  F.Channel(Node, "wan2").SetStatus(csConnected);

  TChannelConnector Connector(*F.List, F.Environment);
  // No WAN port here: the attempt ends at once, after its wait.
  EXPECT_EQ(Connector.ConnectDisconnectedChannels(), 1);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Channel is disconnected but enabled, connecting it"));
  for (int I = 0; I < 500 && !Capture.Contains("Source interface unavailable."); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int I = 0; I < 500 && F.Channel(Node, "wan1").GetStatus() != csDisconnected; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Source interface unavailable."));
  EXPECT_EQ(F.Channel(Node, "wan1").GetStatus(), csDisconnected);
  EXPECT_EQ(F.Channel(Hub, "wan1").GetStatus(), csDisconnected);
  EXPECT_EQ(F.Channel(Node, "wan2").GetStatus(), csConnected);

  Node.Setenabled(false);
  EXPECT_EQ(Connector.ConnectDisconnectedChannels(), 0);
  // The connector's end waits for the attempt's thread, which frees itself.
}

} // namespace

// The daemon's stop tells the attempts under way to end: one waiting for the
// hub's name gives up at once instead of after its lookup's time-out.
TEST(ChannelConnectorTest, StopEndsTheAttemptsUnderWay)
{
  TCaptureLog Capture;
  THandshakeFixture F;
  TTunnel& Node = F.Hq();
  Node.Setmaster(false);
  Node.Sethostname("hub.example");
  F.Channel(Node, "wan2").SetStatus(csConnected);
  std::atomic<bool> Resolving{false};
  // A lookup nobody answers: it ends only when its thread is told to end
  // (or, should that never come, after a minute, failing the test below).
  F.Environment.Resolve = [&](const std::string&, uint32_t&)
  {
    Resolving = true;
    for (int I = 0; I < 6000 && !CurrentThreadTerminated(); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  };

  TChannelConnector Connector(*F.List, F.Environment);
  ASSERT_EQ(Connector.ConnectDisconnectedChannels(), 1);
  for (int I = 0; I < 500 && !Resolving; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Resolving);
  EXPECT_EQ(F.Channel(Node, "wan1").GetStatus(), csConnecting);

  Connector.Stop();
  for (int I = 0; I < 500 && F.Channel(Node, "wan1").GetStatus() != csDisconnected; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(F.Channel(Node, "wan1").GetStatus(), csDisconnected);
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Unable to DNS resolve hub.example"));
}

} // namespace corvalin::test
