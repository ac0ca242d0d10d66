#include "routingcore/channelside.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/routingcore/channelsidefixture.h"
#include "tests/support/seededrandom.h"
#include "tunnels/statickeyvpnsocket.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalin
{
namespace
{

// A channel of the fixture's side over the connected loopback socket Local,
// its records unencrypted.
TChannelConnection& AddLoopbackChannel(test::TChannelSideFixture& F, int Local)
{
  uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  auto Socket = std::make_unique<TStaticKeyVPNSocket>(Local, Keys, true);
  Socket->SetTunnelMode(rmUnencrypted);
  Socket->SetNonBlocking();
  auto Owned = std::make_unique<TChannelConnection>(std::move(Socket), &F.Lte, 0x0A000002);
  Owned->Group = &F.Group;
  return F.Side->AddChannel(std::move(Owned));
}

// A side with a connected loopback pair: Local becomes the channel's socket,
// Peer is the far end.
class TLoopbackChannelTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Local = test::ConnectLoopback(Listener.Port());
    Peer = Listener.Accept();
    ASSERT_GE(Local, 0);
    ASSERT_GE(Peer, 0);
  }

  test::TChannelSideFixture F;
  test::TLoopbackListener Listener;
  int Local = -1;
  int Peer = -1;
};
using ChannelUnsentBytes = TLoopbackChannelTest;
using ChannelLinkPipe = TLoopbackChannelTest;

// A channel over TCP on loopback whose peer reads only when told: what the
// kernel holds unsent is real, and the sweep's look at it must follow every
// write even though an idle channel is not looked at again.
TEST_F(ChannelUnsentBytes, TheLookFollowsWritesAfterAnIdleChannelFoundNothing)
{
  // Small buffers on both ends: the kernel refuses after a few records.
  const int Small = 4096;
  const int SendBuffer = 32768;
  setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  setsockopt(Local, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
  TChannelConnection& Connection = AddLoopbackChannel(F, Local);

  // Idle: nothing unsent, look after look.
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(F.Side->UnsentBytes(Connection), 0u);

  // Writes until the kernel refuses: it holds what the peer did not take,
  // and the look sees that beside the refused rest.
  const std::vector<uint8_t> P = test::TunnelPacket(0, 15996);
  const auto FillUntilRefused = [&]
  {
    for (int I = 0; I < 200 && Connection.PendingLength == 0; ++I)
    {
      ASSERT_TRUE(Connection.WriteTunnelPacket(P.data(), uint32_t(P.size()), 1));
      F.Clock.Advance(2);
      ASSERT_TRUE(F.Side->FlushChannel(Connection));
    }
    ASSERT_GT(Connection.PendingLength, 0) << "the kernel never refused";
    EXPECT_GT(F.Side->UnsentBytes(Connection), uint32_t(Connection.PendingLength - Connection.PendingOffset))
        << "the kernel's share is seen";
  };
  FillUntilRefused();

  // The peer takes everything; the pending rest goes out and leaves too,
  // and the look follows the kernel's queue down to empty.
  uint8_t Buffer[65536];
  for (int I = 0; I < 2000 && (Connection.PendingLength > 0 || F.Side->UnsentBytes(Connection) > 0); ++I)
  {
    while (recv(Peer, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0)
    {
    }
    F.Clock.Advance(2);
    ASSERT_TRUE(F.Side->FlushChannel(Connection));
    usleep(1000);
  }
  EXPECT_EQ(Connection.PendingLength, 0);
  EXPECT_EQ(F.Side->UnsentBytes(Connection), 0u) << "drained";

  // Writes after an empty look are seen at the next one.
  FillUntilRefused();
  while (recv(Peer, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0)
  {
  }
  close(Peer);
}

// The sweep reads a channel's TCP state only where its bytes in flight may
// have reached the bound it cares about: after a look, nothing written means
// no new look below what was seen, and every write raises what may be in
// flight by at least its bytes.
TEST_F(ChannelLinkPipe, TheKernelIsAskedOnlyOnceWritesMayHaveFilledTheBound)
{
  TChannelConnection& Connection = AddLoopbackChannel(F, Local);

  uint32_t InFlight = 0, RoundTripUs = 0, DeliveryKBit = 0;
  const auto Asks = [&](uint64_t Below)
  { return F.Side->ReadLinkPipe(Connection, uint32_t(Below), InFlight, RoundTripUs, DeliveryKBit); };

  ASSERT_TRUE(Asks(UINT32_MAX)) << "a socket never looked at is asked";
  const uint64_t Seen = Connection.PipeInFlightBound;
  EXPECT_EQ(Seen, InFlight);
  EXPECT_GT(Connection.PipeSegmentBytes, 0u);
  EXPECT_FALSE(Asks(Seen + 1)) << "nothing written: the flight is still under the bound";
  EXPECT_FALSE(Asks(UINT32_MAX));
  EXPECT_TRUE(Asks(Seen)) << "a bound the seen flight reaches needs the kernel";

  const uint64_t Before = Connection.PipeInFlightBound;
  const std::vector<uint8_t> P = test::TunnelPacket(0, 4000);
  ASSERT_TRUE(Connection.WriteTunnelPacket(P.data(), uint32_t(P.size()), 1));
  F.Clock.Advance(2);
  ASSERT_TRUE(F.Side->FlushChannel(Connection));
  EXPECT_GE(Connection.PipeInFlightBound, Before + P.size() + Connection.PipeSegmentBytes);
  EXPECT_TRUE(Asks(Before + P.size())) << "the write may have put its bytes in flight";

  // The peer's kernel acknowledges on loopback: after a look the bound is
  // the flight seen again.
  usleep(20000);
  ASSERT_TRUE(Asks(0));
  EXPECT_EQ(Connection.PipeInFlightBound, InFlight);
  close(Peer);
}

// The sweep of a settled group trusts a channel's queue to be empty without
// asking the kernel, where the connection says its own looks would not ask:
// through random writes, a peer that stops reading or drains, looks and
// pauses, every such answer must find the kernel's unsent bytes at 0, no
// refused output, and the link gate closed at the bound asked.
TEST_F(ChannelUnsentBytes, AQueueKnownEmptyIsEmptyInTheKernel)
{
  const int Small = 4096;
  setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  TChannelConnection& Connection = AddLoopbackChannel(F, Local);
  uint32_t InFlight = 0, RoundTripUs = 0, DeliveryKBit = 0;
  TSeededRandom Random(11);
  uint8_t Buffer[65536];
  int32_t Known = 0, Unknown = 0;
  for (int Step = 0; Step < 600; ++Step)
  {
    const uint32_t Action = Random.NextInRange(0, 13);
    if (Action < 3 && Connection.PendingLength == 0)
    {
      const std::vector<uint8_t> P = test::TunnelPacket(0, Random.NextInRange(1, 6000));
      ASSERT_TRUE(Connection.WriteTunnelPacket(P.data(), uint32_t(P.size()), 1));
      F.Clock.Advance(2);
      ASSERT_TRUE(F.Side->FlushChannel(Connection));
    }
    else if (Action < 7)
    {
      while (recv(Peer, Buffer, Random.NextInRange(1, sizeof Buffer), MSG_DONTWAIT) > 0 && Action != 3)
      {
      }
      // The refused rest goes out at the next flush, not at once: a look
      // before it may find the kernel's queue empty beside it.
      usleep(Random.NextInRange(0, 2000));
      F.Clock.Advance(2);
      if (Action == 6)
        F.Side->UnsentBytes(Connection);
      else
        ASSERT_TRUE(F.Side->FlushChannel(Connection));
    }
    else if (Action < 9)
      F.Side->UnsentBytes(Connection); // the sweep's look
    else if (Action < 11)
      F.Side->ReadLinkPipe(Connection, Random.NextInRange(1, 40000), InFlight, RoundTripUs, DeliveryKBit);
    else
      usleep(Random.NextInRange(0, 2000));
    const uint32_t Below = Random.NextInRange(0, 3) == 0 ? 0 : Random.NextInRange(1, 40000);
    if (!TChannelSide::QueueKnownEmpty(Connection, Below))
    {
      ++Unknown;
      continue;
    }
    ++Known;
    int Unsent = -1;
    ASSERT_EQ(ioctl(Local, SIOCOUTQNSD, &Unsent), 0);
    EXPECT_EQ(Unsent, 0) << "step " << Step;
    EXPECT_EQ(Connection.PendingLength - Connection.PendingOffset, 0) << "step " << Step;
    EXPECT_EQ(F.Side->UnsentBytes(Connection), 0u) << "step " << Step;
    if (Below != 0)
    {
      EXPECT_FALSE(F.Side->ReadLinkPipe(Connection, Below, InFlight, RoundTripUs, DeliveryKBit))
          << "step " << Step;
    }
  }
  EXPECT_GT(Known, 20);
  EXPECT_GT(Unknown, 50);
  while (recv(Peer, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0)
  {
  }
  close(Peer);
}

} // namespace
} // namespace corvalin
