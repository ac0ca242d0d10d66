// What the targets of the two sides of the channel handshake share: the
// channel socket of the side under test as if its TLS session were open (the
// lines travel in clear), a clock that never sleeps, a tunnel "hq" (password
// "secret") with its channel "wan1" behind a handshake environment, and the
// peer's whole conversation written into a socket pair before the side
// reads it.
#pragma once

#include "foundation/monotonicclock.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/sbbsslvpnsocket.h"
#include "tunnels/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace corvalin::fuzz
{

class TPlainChannelSocket : public TSBBSSLVPNSocket
{
public:
  explicit TPlainChannelSocket(int Descriptor) : TSBBSSLVPNSocket(Descriptor, 65536) { FOpen = true; }
  int32_t Send(const void* Buffer, int32_t Length) override { return TBasicTCPSocket::Send(Buffer, Length); }
  int32_t Recv(void* Buffer, int32_t Length) override { return TBasicTCPSocket::Recv(Buffer, Length); }
  bool HasError() const override { return FSocket <= 0; }
};

class TNoSleepClock : public TClockSource
{
public:
  void Sleep(uint32_t) const override {}
};

struct THandshakeWorld
{
  explicit THandshakeWorld(const char* OwnSerial)
  {
    List.Loaded();
    Tunnel = static_cast<TTunnel*>(List.AddNewItem("hq", false));
    Tunnel->Setpassword("secret");
    Channel = static_cast<TTunnelChannel*>(Tunnel->GetTunnelChannelList()->AddNewItem("wan1", false));
    Environment.Clock = &Clock;
    Environment.OwnSerial = OwnSerial;
    Environment.Tunnels = &List;
    Environment.ReadTimeoutMs = 1;
    Environment.ChannelWaitStepMs = 0;
  }
  TNoSleepClock Clock;
  TTunnelList List;
  TTunnel* Tunnel = nullptr;
  TTunnelChannel* Channel = nullptr;
  THandshakeEnvironment Environment;
};

// A socket pair whose end Pair[1] reads the peer's whole conversation and
// then its end; what Pair[1] answers piles up unread (the pair holds far
// more than any answer to one input). False when none could be made.
inline bool ConversationPair(const uint8_t* Data, size_t Size, int (&Pair)[2])
{
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    return false;
  int Buffer = 1 << 20;
  setsockopt(Pair[1], SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof Buffer);
  setsockopt(Pair[0], SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
  if (Size > 0 && write(Pair[0], Data, Size) != static_cast<ssize_t>(Size))
  {
    close(Pair[0]);
    close(Pair[1]);
    return false;
  }
  shutdown(Pair[0], SHUT_WR);
  return true;
}

} // namespace corvalin::fuzz
