/*
 * Checks that a TConnectionChannelSocket passes packets to its TChannelConnection and takes their
 * bytes off the free send space until a flush writes them to a local socket pair.
 */
#include "bonding/channelconnectionsocket.h"

#include "routingcore/channelside.h"
#include "tests/support/manualclock.h"
#include "tunnels/statickeyvpnsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalin
{
namespace
{

TEST(ConnectionChannelSocket, WritesGoToTheConnectionAndAFullSocketIsWrittenOut)
{
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  auto Socket = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, true);
  Socket->SetTunnelMode(rmUnencrypted);
  TManualClock Clock;
  std::atomic<uint32_t> Tick{5};
  TChannelSideOptions Options;
  Options.Clock = &Clock;
  Options.Tick = &Tick;
  TChannelSide Side(Options);
  TChannelConnection& Connection =
      Side.AddChannel(std::make_unique<TChannelConnection>(std::move(Socket), nullptr, 0));
  TConnectionChannelSocket S(Connection, Side);

  const uint32_t Empty = S.GetSendBufferFree();
  std::vector<uint8_t> P(16000, 0);
  // The packet's first two bytes, low byte first, hold its size less 4, so 15996 here. A length
  // argument of 100 disagrees with that and is refused.
  P[0] = uint8_t((P.size() - 4) & 0xFF);
  P[1] = uint8_t((P.size() - 4) >> 8);
  EXPECT_FALSE(S.QueuePacket(P.data(), 100, 19)) << "its own length differs: refused";
  // Exactly two packets must take the free space below 32814, so the empty buffer has to offer
  // between 48814 and 64813 bytes.
  while (S.GetSendBufferFree() >= 32814)
    ASSERT_TRUE(S.QueuePacket(P.data(), uint32_t(P.size()), 19));
  EXPECT_EQ(S.GetSendBufferFree(), Empty - 2 * 16000);
  Clock.Advance(5);
  EXPECT_TRUE(S.FlushIfFull());
  EXPECT_EQ(S.GetSendBufferFree(), Empty);
  close(Pair[1]);
}

} // namespace
} // namespace corvalin
