// The hub's side of the channel handshake reads whatever a peer sends before
// it has proved anything: every input is a conversation of lines (split as
// they arrive) that the hub must answer without crashing, hanging or handing
// a channel to the data plane, since no input can know the tunnel's password.
#include "foundation/monotonicclock.h"
#include "tunnels/channelhandoff.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{

using namespace corvalin;

// The hub's end of a socket pair, as if its TLS session were open: the
// lines travel in clear.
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

class TRefusingDataPlane : public IChannelDataPlane
{
public:
  void QueueNewChannel(std::unique_ptr<TChannelHandOff>) override { std::abort(); }
  bool DataPlaneReady() const override { return true; }
  void PrepareDataPlane(TCustomTunnel&) override {}
};

struct TWorld
{
  TWorld()
  {
    List.Loaded();
    auto* Tunnel = static_cast<TTunnel*>(List.AddNewItem("hq", false));
    Tunnel->Setpassword("secret");
    Tunnel->GetTunnelChannelList()->AddNewItem("wan1", false);
    Environment.Clock = &Clock;
    Environment.OwnSerial = "1111";
    Environment.Tunnels = &List;
    Environment.ReadTimeoutMs = 1;
    Environment.ChannelWaitStepMs = 0;
    Environment.DataPlane.store(&DataPlane);
  }
  TNoSleepClock Clock;
  TRefusingDataPlane DataPlane;
  TTunnelList List;
  THandshakeEnvironment Environment;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TWorld World;
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
    return 0;
  // The peer's whole conversation, then its end: replies pile up unread in
  // the pair, which holds far more than any answer to one input.
  int Size32 = 1 << 20;
  setsockopt(Pair[1], SOL_SOCKET, SO_SNDBUF, &Size32, sizeof Size32);
  setsockopt(Pair[0], SOL_SOCKET, SO_RCVBUF, &Size32, sizeof Size32);
  if (Size > 0 && write(Pair[0], Data, Size) != static_cast<ssize_t>(Size))
  {
    close(Pair[0]);
    close(Pair[1]);
    return 0;
  }
  shutdown(Pair[0], SHUT_WR);
  {
    TMasterChannelAuthThread Hub(World.Environment, "peer", "127.0.0.1", 0, 0x0100007fu, -1);
    Hub.TakeOverSocket(std::make_unique<TPlainChannelSocket>(Pair[1]), "");
    Hub.Start();
    Hub.WaitFor();
    if (Hub.Succeeded())
      std::abort();
  }
  close(Pair[0]);
  return 0;
}
