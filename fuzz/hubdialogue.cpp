// The hub's side of the channel handshake reads whatever a peer sends before
// it has proved anything: every input is a conversation of lines (split as
// they arrive) that the hub must answer without crashing, hanging or handing
// a channel to the data plane, since no input can know the tunnel's password.
#include "chatpeer.h"
#include "tunnels/channelhandoff.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/tunnel.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{

using namespace corvalin;
using fuzz::TPlainChannelSocket;

class TRefusingDataPlane : public IChannelDataPlane
{
public:
  void QueueNewChannel(std::unique_ptr<TChannelHandOff>) override { std::abort(); }
  bool DataPlaneReady() const override { return true; }
  void PrepareDataPlane(TCustomTunnel&) override {}
};

// The handshake world with a data plane that must never be handed a channel.
struct TWorld : fuzz::THandshakeWorld
{
  TWorld() : fuzz::THandshakeWorld("1111") { Environment.DataPlane.store(&DataPlane); }
  TRefusingDataPlane DataPlane;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TWorld World;
  int Pair[2];
  if (!fuzz::ConversationPair(Data, Size, Pair))
    return 0;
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
