// The hand-over of a VPN channel from the web server to a hub handshake: the
// handshake runs on the connection's open TLS session, and the module's end
// stops every handshake it started (they run on the tunnels' objects, which
// go after it).
#include "foundation/ipaddress.h"
#include "httpserver/bytestream.h"
#include "httpserver/channelhandovermodule.h"
#include "httpserver/httpconnection.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace corvalin::test
{
namespace
{

class ChannelHandOverTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  ChannelHandOverTest()
  {
    // Only the peer or the module's end may finish a handshake here.
    Environment.ReadTimeoutMs = 60000;
    Environment.HandshakeDeadlineMs = 60000;
  }

  // Hands the hub's end of Pair over as the web server would after the
  // greeting; Node then speaks to the handshake thread.
  void HandOver(TChannelHandOverModule& Module, TOpenTLSPair& Pair)
  {
    std::unique_ptr<TTCPSocket> Hub = std::move(Pair.Hub);
    TSocketByteStream Stream(*Hub, 1000);
    THTTPConnection Connection(Stream, nullptr);
    Connection.SetPeer(IPv4ToAddress(0x0100007fu), "node.test");
    Connection.SetSocketTaker([&Hub]() { return std::move(Hub); });
    const std::string Greeting = "VERSION 6\r\n";
    ASSERT_TRUE(Connection.Feed(Greeting.data(), static_cast<int32_t>(Greeting.size())));
    Module.HandleRequest(Connection);
    EXPECT_EQ(Hub, nullptr) << "the module did not take the socket";
  }

  int32_t WaitForHandshakes(TChannelHandOverModule& Module, int32_t Count)
  {
    for (int I = 0; I < 200 && Module.RunningHandshakes() != Count; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return Module.RunningHandshakes();
  }

  TCaptureLog Capture;
};

TEST_F(ChannelHandOverTest, HandshakesEndWithTheirPeerOrWithTheModule)
{
  struct TCase
  {
    const char* Name;
    bool PeerLeaves; // else the module goes while the handshake waits
  };
  for (const TCase& Case : {TCase{"peer leaves", true}, TCase{"module stops", false}})
  {
    TOpenTLSPair Pair;
    ASSERT_TRUE(Pair.Opened) << Case.Name;
    TTestChat Node(std::move(Pair.Node));
    auto Module = std::make_unique<TChannelHandOverModule>(Environment);
    HandOver(*Module, Pair);
    EXPECT_EQ(Node.ReadLine(5000), "+OK Protocol version 6 chosen") << Case.Name;
    EXPECT_EQ(Module->RunningHandshakes(), 1) << Case.Name;
    if (Case.PeerLeaves)
    {
      Node.Socket()->Close();
      EXPECT_EQ(WaitForHandshakes(*Module, 0), 0) << Case.Name << ": an ended handshake is still counted";
      continue;
    }
    Module.reset();
    // The handshake has gone with the module: the connection is closed now,
    // long before any of its own bounds.
    EXPECT_TRUE(Node.ReadLine(200).empty()) << Case.Name;
    EXPECT_TRUE(Node.Socket()->HasError()) << Case.Name << ": the handshake outlived the module";
    EXPECT_TRUE(Capture.Contains("Handshake stopped unfinished")) << Case.Name;
  }
}

} // namespace
} // namespace corvalin::test
